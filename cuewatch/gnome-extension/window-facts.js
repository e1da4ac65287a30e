// The window facts the Halvex watcher (cuewatch) reads on GNOME: the normal windows with their
// titles, application ids and processes, front-most first, and which one has the focus, on
// the shell's own bus connection at /com/halvexlabs/WindowFacts, with a Changed signal
// whenever any of that changes. Shared by the two forms of the extension, which the build
// makes from this file: extension-45.js for GNOME 45 and later, extension-43.js for 43 and
// 44.

const OBJECT_PATH = '/com/halvexlabs/WindowFacts';
const IFACE_XML = `<node>
  <interface name="com.halvexlabs.WindowFacts">
    <method name="GetWindows">
      <arg type="a(tssusb)" direction="out" name="windows"/>
    </method>
    <signal name="Changed"/>
  </interface>
</node>`;

// What a window changes that GetWindows reports: its title (a browser's tab switch), and what
// a client may set only after its window appeared (its class and application, its type).
const WINDOW_NOTIFIES = [
    'notify::title',
    'notify::wm-class',
    'notify::window-type',
    'notify::skip-taskbar',
];

class WindowFacts {
    constructor() {
        this._impl = null;
        this._windows = new Map(); // Meta.Window -> [handler ids]
        this._displayIds = [];
        this._trackerIds = [];
        this._idleId = 0;
    }

    enable() {
        const display = global.display;
        const tracker = Shell.WindowTracker.get_default();

        this._displayIds.push(
            display.connect('window-created', (_d, win) => {
                this._track(win);
                if (this._isListed(win))
                    this._queueChanged();
            }),
            display.connect('notify::focus-window', () => this._queueChanged()));
        // The app a window belongs to can be resolved after window-created.
        this._trackerIds.push(
            tracker.connect('tracked-windows-changed', () => this._queueChanged()));

        for (const win of display.list_all_windows())
            this._track(win);

        this._impl = Gio.DBusExportedObject.wrapJSObject(IFACE_XML, this);
        // The shell's own connection: callers reach us at org.gnome.Shell, a name no other
        // program can hold while the shell runs.
        this._impl.export(Gio.DBus.session, OBJECT_PATH);
        // A watcher already running learns that the facts are there now.
        this._queueChanged();
    }

    disable() {
        if (this._idleId) {
            GLib.source_remove(this._idleId);
            this._idleId = 0;
        }
        if (this._impl) {
            // Whoever listens asks again, finds the object gone and knows nothing any more.
            this._impl.emit_signal('Changed', null);
            this._impl.unexport();
            this._impl = null;
        }
        const tracker = Shell.WindowTracker.get_default();
        for (const id of this._trackerIds)
            tracker.disconnect(id);
        this._trackerIds = [];
        for (const id of this._displayIds)
            global.display.disconnect(id);
        this._displayIds = [];
        for (const win of [...this._windows.keys()])
            this._untrack(win);
    }

    _track(win) {
        if (this._windows.has(win))
            return;
        const ids = WINDOW_NOTIFIES.map(sig => win.connect(sig, () => {
            if (this._isListed(win))
                this._queueChanged();
        }));
        ids.push(win.connect('unmanaged', () => {
            const wasListed = this._isListed(win);
            this._untrack(win);
            if (wasListed)
                this._queueChanged();
        }));
        this._windows.set(win, ids);
    }

    _untrack(win) {
        const ids = this._windows.get(win);
        if (!ids)
            return;
        for (const id of ids)
            win.disconnect(id);
        this._windows.delete(win);
    }

    _isListed(win) {
        if (win.is_override_redirect() || win.is_skip_taskbar())
            return false;
        const type = win.get_window_type();
        return type === Meta.WindowType.NORMAL ||
            type === Meta.WindowType.DIALOG ||
            type === Meta.WindowType.MODAL_DIALOG;
    }

    // At most one Changed per main-loop idle, however many events came in.
    _queueChanged() {
        if (this._idleId || !this._impl)
            return;
        this._idleId = GLib.idle_add(GLib.PRIORITY_DEFAULT_IDLE, () => {
            this._idleId = 0;
            if (this._impl)
                this._impl.emit_signal('Changed', null);
            return GLib.SOURCE_REMOVE;
        });
    }

    // D-Bus: GetWindows() -> (a(tssusb) windows), front-most first:
    // (id, title, appId, pid, wmClass, focused).
    GetWindows() {
        const display = global.display;
        const tracker = Shell.WindowTracker.get_default();
        const focus = display.focus_window;
        const listed = display.list_all_windows().filter(w => this._isListed(w));
        const stack = display.sort_windows_by_stacking(listed).reverse();
        const rows = stack.map(win => {
            const app = tracker.get_window_app(win);
            let appId = app ? app.get_id() || '' : '';
            if (appId.startsWith('window:'))
                appId = '';
            const pid = win.get_pid();
            // Field order follows the signature (tssusb): pid (u) before wmClass.
            return [
                win.get_id(),           // t id
                win.get_title() || '',  // s title
                appId,                  // s appId ("" if none / window:N)
                pid > 0 ? pid : 0,      // u pid (0 if unknown)
                win.get_wm_class() || '', // s wmClass (Wayland: the app_id)
                win === focus,          // b focused
            ];
        });
        return new GLib.Variant('(a(tssusb))', [rows]);
    }
}
