// Loaded into KWin by cuewatch: reports the windows, their titles and the focused one to the
// watcher that loaded it, as one JSON text per change. Plasma 6 renamed the scripting API
// (windowList, windowActivated, ...); Plasma 5 has the client* names.
(function () {
    var receiver = "__RECEIVER__";
    var plasma6 = typeof workspace.windowList === "function";

    function text(value) {
        return value === undefined || value === null ? "" : String(value);
    }

    function id(w) {
        return text(w.internalId);
    }

    // Front-most first: the focused window, then the others from the top of the stacking order
    // (bottom first where KWin gives it; it may hold windows that are not in the list).
    function windows(focused) {
        var list = plasma6 ? workspace.windowList() : workspace.clientList();
        var order = workspace.stackingOrder || [];
        var listed = {};
        for (var i = 0; i < list.length; ++i) {
            listed[id(list[i])] = list[i];
        }
        var ranked = [];
        var taken = {};
        function take(w) {
            if (w && listed[id(w)] && !taken[id(w)]) {
                taken[id(w)] = true;
                ranked.push(listed[id(w)]);
            }
        }
        take(focused);
        for (var j = order.length - 1; j >= 0; --j) {
            take(order[j]);
        }
        for (var k = list.length - 1; k >= 0; --k) {
            take(list[k]);
        }
        return ranked;
    }

    function active() {
        return plasma6 ? workspace.activeWindow : workspace.activeClient;
    }

    // A window on its way out is still listed while KWin tells of its removal.
    function report(leaving) {
        var focused = active();
        var facts = [];
        var list = windows(focused);
        for (var i = 0; i < list.length; ++i) {
            var w = list[i];
            if (w.desktopWindow || (leaving && id(w) === id(leaving))) {
                continue;
            }
            facts.push({
                title: text(w.caption),
                appId: text(w.desktopFileName) || text(w.resourceClass),
                pid: Number(w.pid) > 0 ? Number(w.pid) : 0,
                normal: w.normalWindow === true,
                focused: !!focused && id(focused) === id(w)
            });
        }
        callDBus(receiver, "/com/halvexlabs/WindowFacts", "com.halvexlabs.WindowFacts.KWin",
                 "Report", JSON.stringify({windows: facts}));
    }

    function changed() {
        report(null);
    }

    var watched = {};
    function watch(w) {
        if (watched[id(w)]) {
            return;
        }
        watched[id(w)] = true;
        w.captionChanged.connect(changed);
    }

    function added(w) {
        watch(w);
        changed();
    }

    function removed(w) {
        delete watched[id(w)];
        report(w);
    }

    var list = plasma6 ? workspace.windowList() : workspace.clientList();
    for (var i = 0; i < list.length; ++i) {
        watch(list[i]);
    }
    if (plasma6) {
        workspace.windowAdded.connect(added);
        workspace.windowRemoved.connect(removed);
        workspace.windowActivated.connect(changed);
    } else {
        workspace.clientAdded.connect(added);
        workspace.clientRemoved.connect(removed);
        workspace.clientActivated.connect(changed);
    }
    changed();
})();
