#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "CuewatchCore/ComboMachine.h"
#include "Printers.h"

namespace cuewatch {
namespace {

constexpr Modifiers none{};
constexpr Modifiers ctrl = Modifiers::control;
constexpr Modifiers opt = Modifiers::option;
constexpr Modifiers cmd = Modifiers::command;
constexpr Modifiers other = Modifiers::other;

KeyEvent flags(Modifiers m) {
    return KeyEvent::flags(m);
}
KeyEvent key(std::uint16_t code, bool autorepeat = false) {
    return KeyEvent::keyDown(code, autorepeat);
}

const Output down = Output::ptt(PttState::down);
const Output up = Output::ptt(PttState::up);
const Output cancelled = Output::cancelled();
const Output escape = Output::escape();
Output nearMiss(Combo combo) {
    return Output::nearMiss(combo);
}

// One step of a script: an event (or a reconfiguration) and the outputs it must give.
struct Step {
    enum class Kind { event, reconcile, configure } kind;
    KeyEvent event = KeyEvent::flags({});
    Modifiers modifiers{};
    Combo combo = Combo::controlOption;
    bool both = false;
    std::vector<Output> expected;
};

Step on(KeyEvent event, std::vector<Output> expected = {}) {
    return {Step::Kind::event, event, {}, {}, {}, std::move(expected)};
}
Step reconcile(Modifiers m, std::vector<Output> expected = {}) {
    return {Step::Kind::reconcile, KeyEvent::flags({}), m, {}, {}, std::move(expected)};
}
Step configure(Combo combo, bool both, std::vector<Output> expected = {}) {
    return {Step::Kind::configure, KeyEvent::flags({}), {}, combo, both, std::move(expected)};
}

struct Script {
    std::string name;
    Combo combo;
    bool both;
    std::vector<Step> steps;
};

class ComboScripts : public testing::TestWithParam<Script> {};

TEST_P(ComboScripts, GiveTheExpectedOutputsStepByStep) {
    const Script& script = GetParam();
    ComboMachine machine(script.combo, script.both);
    for (std::size_t i = 0; i < script.steps.size(); ++i) {
        const Step& step = script.steps[i];
        std::vector<Output> got;
        switch (step.kind) {
            case Step::Kind::event:
                got = machine.handle(step.event);
                break;
            case Step::Kind::reconcile:
                got = machine.reconcile(step.modifiers);
                break;
            case Step::Kind::configure:
                got = machine.configure(step.combo, step.both);
                break;
        }
        EXPECT_EQ(got, step.expected) << "step " << i;
    }
}

const Combo co = Combo::controlOption;
const Combo oc = Combo::optionCommand;

INSTANTIATE_TEST_SUITE_P(
    Machine, ComboScripts,
    testing::Values(
        Script{"PressAndReleaseThePair",
               co,
               false,
               {on(flags(ctrl)), on(flags(ctrl | opt), {down}), on(flags(ctrl), {up}),
                on(flags(none))}},
        Script{"AThirdModifierSpoilsThePair",
               co,
               false,
               {on(flags(ctrl | opt | other)), on(flags(ctrl | opt), {down}),
                on(flags(ctrl | opt | cmd), {up}), on(flags(ctrl | opt), {down})}},
        Script{"TypingCancelsAndLocksUntilAllReleased",
               co,
               false,
               {on(flags(ctrl | opt), {down}), on(key(0), {cancelled, up}), on(flags(ctrl | opt)),
                on(flags(ctrl)), on(flags(ctrl | opt)), on(flags(none)),
                on(flags(ctrl | opt), {down})}},
        Script{"EscapeWhileHeldCancelsThenEscapes",
               co,
               false,
               {on(flags(ctrl | opt), {down}), on(key(53), {cancelled, up, escape}),
                on(key(53), {escape})}},
        Script{"RepeatedKeysChangeNothing",
               co,
               false,
               {on(key(53, true)), on(flags(ctrl | opt), {down}), on(key(53, true)),
                on(key(0, true)), on(flags(ctrl), {up})}},
        Script{"NearMissOnPartialRelease",
               co,
               false,
               {on(flags(opt | cmd)), on(flags(opt), {nearMiss(oc)}), on(flags(none))}},
        Script{"NearMissOnFullRelease",
               co,
               false,
               {on(flags(opt | cmd)), on(flags(none), {nearMiss(oc)})}},
        Script{
            "NearMissDroppedByAddedModifier",
            co,
            false,
            {on(flags(opt | cmd)), on(flags(ctrl | opt | cmd)), on(flags(opt)), on(flags(none))}},
        Script{"NearMissDroppedByTyping",
               co,
               false,
               {on(flags(opt | cmd)), on(key(12)), on(flags(none))}},
        Script{
            "NearMissWithNothingLeftReleasesTheLock",
            co,
            false,
            {on(flags(ctrl | opt), {down}), on(key(0), {cancelled, up}), on(flags(opt)),
             on(flags(opt | cmd)), on(flags(none), {nearMiss(oc)}), on(flags(ctrl | opt), {down})}},
        Script{"NearMissSurvivesARepeatedKey",
               co,
               false,
               {on(flags(opt | cmd)), on(key(12, true)), on(flags(opt), {nearMiss(oc)})}},
        Script{"NearMissSurvivesConfiguration",
               co,
               false,
               {on(flags(opt | cmd)), configure(co, false), on(flags(opt), {nearMiss(oc)})}},
        Script{"NearMissNotReportedWhenTheOtherPairGoesStraightToTheActiveOne",
               co,
               false,
               {on(flags(opt | cmd)), on(flags(ctrl | opt), {down})}},
        Script{"NearMissOfControlOption",
               oc,
               false,
               {on(flags(ctrl | opt)), on(flags(ctrl), {nearMiss(co)})}},
        Script{"BothMakesEitherPairWorkAndNeverNearMisses",
               co,
               true,
               {on(flags(opt | cmd), {down}), on(flags(opt), {up}), on(flags(none)),
                on(flags(ctrl | opt), {down}), on(flags(opt), {up}), on(flags(opt | cmd), {down}),
                on(flags(none), {up})}},
        Script{"SwitchingPairsWithBothGoesUpThenDown",
               co,
               true,
               {on(flags(ctrl | opt), {down}), on(flags(opt), {up}), on(flags(opt | cmd), {down})}},
        Script{
            "ReconfigureWhileHeldReleasesAndLocks",
            co,
            false,
            {on(flags(ctrl | opt), {down}), configure(oc, false, {up}), on(flags(opt | cmd)),
             on(flags(opt)), on(flags(opt | cmd)), on(flags(none)), on(flags(opt | cmd), {down})}},
        Script{"ReconfigureNotHeldSaysNothing",
               co,
               false,
               {configure(oc, true), reconcile(none), reconcile(ctrl | opt),
                on(flags(ctrl | opt), {down})}},
        Script{"ReconcileRepairsAMissedRelease",
               co,
               false,
               {on(flags(ctrl | opt), {down}), reconcile(ctrl | opt), reconcile(none, {up}),
                reconcile(none)}},
        Script{"CancelledLockSurvivesBothTrue",
               co,
               true,
               {on(flags(opt | cmd), {down}), on(key(4), {cancelled, up}), on(flags(ctrl | opt)),
                on(flags(none)), on(flags(ctrl | opt), {down})}}),
    [](const testing::TestParamInfo<Script>& info) { return info.param.name; });

TEST(ComboMachine, ActiveListsTheConfiguredComboFirst) {
    EXPECT_EQ(ComboMachine(co, false).active(), std::vector<Combo>{co});
    EXPECT_EQ(ComboMachine(co, true).active(), (std::vector<Combo>{co, oc}));
    EXPECT_EQ(ComboMachine(oc, true).active(), (std::vector<Combo>{oc, co}));
    EXPECT_EQ(ComboMachine(oc, false).active(), std::vector<Combo>{oc});
}

TEST(ComboMachine, SetComboKeepsBothAndReleasesAHeldPair) {
    ComboMachine machine(co, true);
    EXPECT_EQ(machine.handle(flags(ctrl | opt)), std::vector<Output>{down});
    EXPECT_EQ(machine.setCombo(oc), std::vector<Output>{up});
    EXPECT_EQ(machine.combo, oc);
    EXPECT_TRUE(machine.both);
    EXPECT_FALSE(machine.held());
    EXPECT_TRUE(machine.handle(flags(opt | cmd)).empty());
    EXPECT_TRUE(machine.setCombo(co).empty());
}

TEST(ComboMachine, RawValuesRoundTrip) {
    EXPECT_EQ(rawValue(co), "control+option");
    EXPECT_EQ(rawValue(oc), "option+command");
    EXPECT_EQ(comboFromRaw("control+option"), co);
    EXPECT_EQ(comboFromRaw("option+command"), oc);
    EXPECT_EQ(comboFromRaw("Control+Option"), std::nullopt);
    EXPECT_EQ(exactSet(co).rawValue, 3);
    EXPECT_EQ(exactSet(oc).rawValue, 6);
    EXPECT_EQ(ComboMachine::escapeKeyCode, 53);
}

// Random event sequences never give two downs without an up between, never leave `held`
// out of step with the last ptt output, and never report a near miss while both are active.
TEST(ComboMachine, RandomSequencesKeepPushToTalkConsistent) {
    std::mt19937 random(20240611);
    for (int run = 0; run < 200; ++run) {
        ComboMachine machine(random() % 2 ? co : oc, random() % 2 == 0);
        bool down = false;
        for (int i = 0; i < 300; ++i) {
            std::vector<Output> outputs;
            const unsigned choice = random() % 20;
            if (choice < 14) {
                outputs =
                    machine.handle(flags(Modifiers{static_cast<std::uint8_t>(random() % 16)}));
            } else if (choice < 17) {
                const std::uint16_t code = random() % 3 == 0 ? 53 : random() % 128;
                outputs = machine.handle(key(code, random() % 4 == 0));
            } else if (choice < 19) {
                outputs = machine.reconcile(Modifiers{static_cast<std::uint8_t>(random() % 16)});
            } else {
                outputs = machine.configure(random() % 2 ? co : oc, random() % 2 == 0);
            }
            ASSERT_LE(outputs.size(), 3u);
            for (const Output& output : outputs) {
                if (const auto* ptt = std::get_if<Output::Ptt>(&output.value)) {
                    ASSERT_NE(ptt->state == PttState::down, down) << "run " << run << " step " << i;
                    down = ptt->state == PttState::down;
                }
                if (std::holds_alternative<Output::NearMiss>(output.value)) {
                    ASSERT_FALSE(machine.both);
                }
            }
            ASSERT_EQ(machine.held(), down);
        }
    }
}

}  // namespace
}  // namespace cuewatch
