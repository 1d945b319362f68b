/*
 * Checks how terminal bytes become key events and which of those events end the program.
 * Table-driven cases feed one decoder read by read, optionally let the waiting time run out, and
 * compare the whole event list. Separate tables test the quit decision on ready-made events, and a
 * last group runs bytes through both stages. Splitting a case into several reads shows that the
 * decoder keeps its state between calls.
 */
#include "display/key_decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "display/key_event.h"

namespace orvalen::display {

// Stays outside the unnamed namespace, beside KeyEvent, because GoogleTest finds it by
// argument-dependent lookup. Failures then show key names instead of raw bytes.
void PrintTo(const KeyEvent& e, std::ostream* os) { *os << to_string(e); }

namespace {

constexpr Modifiers None = Modifiers::None;
constexpr Modifiers Shift = Modifiers::Shift;
constexpr Modifiers Alt = Modifiers::Alt;
constexpr Modifiers Ctrl = Modifiers::Control;

// Works on a copy and changes just the kind, so key and modifiers stay as the builder made them.
KeyEvent released(KeyEvent e) {
  e.kind = KeyKind::Release;
  return e;
}
KeyEvent repeated(KeyEvent e) {
  e.kind = KeyKind::Repeat;
  return e;
}

struct DecodeCase {
  const char* description;
  std::vector<std::string> reads;  // each fed on its own
  bool expire_at_end;              // no further byte came in time
  std::vector<KeyEvent> events;
};

class Decode : public ::testing::TestWithParam<DecodeCase> {};

// One decoder takes all reads of a case and appends to the same list, so a sequence may start in
// one read and end in the next.
TEST_P(Decode, GivesTheKeys) {
  KeyDecoder decoder;
  std::vector<KeyEvent> events;
  for (const std::string& read : GetParam().reads) decoder.feed(read, events);
  if (GetParam().expire_at_end) {
    // Input that needs the delay must still be held back here; otherwise the case would not prove
    // that expire() resolves it.
    EXPECT_TRUE(decoder.pending());
    decoder.expire(events);
  }
  // Without expiry this also shows that the input was settled at once, with no byte left waiting
  // for a timeout.
  EXPECT_FALSE(decoder.pending());
  EXPECT_EQ(events, GetParam().events);
}

// Control bytes map to the letter 0x60 higher, so 0x03 is Ctrl+C, while 0x1c is reported as
// Ctrl+4. The NUL case builds its string by length, because a plain literal would end at the NUL
// and be empty. A three-byte character may arrive one byte at a time. When "q" follows an
// unfinished lead byte, the broken character is dropped and "q" survives.
INSTANTIATE_TEST_SUITE_P(
    Plain, Decode,
    ::testing::Values(
        DecodeCase{
            "Letters", {"qQa"}, false, {char_key(U'q'), char_key(U'Q', Shift), char_key(U'a')}},
        DecodeCase{"CtrlC", {"\x03"}, false, {char_key(U'c', Ctrl)}},
        DecodeCase{"CtrlQ", {"\x11"}, false, {char_key(U'q', Ctrl)}},
        DecodeCase{"CtrlA", {"\x01"}, false, {char_key(U'a', Ctrl)}},
        DecodeCase{"CtrlZ", {"\x1a"}, false, {char_key(U'z', Ctrl)}},
        DecodeCase{"CtrlSpace", {std::string(1, '\0')}, false, {char_key(U' ', Ctrl)}},
        DecodeCase{"CtrlBackslash", {"\x1c"}, false, {char_key(U'4', Ctrl)}},
        DecodeCase{"EnterTabBackspace",
                   {"\r\t\x7f"},
                   false,
                   {special_key(Key::Enter), special_key(Key::Tab), special_key(Key::Backspace)}},
        DecodeCase{"Utf8", {"é€😀"}, false, {char_key(U'é'), char_key(U'€'), char_key(U'😀')}},
        DecodeCase{"Utf8SplitOverReads", {"\xe2", "\x82", "\xac"}, false, {char_key(U'€')}},
        DecodeCase{"StrayContinuationByteDropped", {"\x80q"}, false, {char_key(U'q')}},
        DecodeCase{"BrokenUtf8DroppedNextKeyKept", {"\xe2q"}, false, {char_key(U'q')}}),
    [](const auto& info) { return std::string(info.param.description); });

// An escape byte alone is ambiguous: it may be the Esc key, Alt with the next key, or the start of
// a sequence. It therefore waits for a further byte or for expiry. Two escapes give two Esc keys,
// not Alt+Esc. "[" and "O" after an escape also open sequences, so Alt+[ and Alt+Shift+O appear
// only after the delay, while Alt+Q needs none.
INSTANTIATE_TEST_SUITE_P(
    Escape, Decode,
    ::testing::Values(
        DecodeCase{"LoneEscAfterTheDelay", {"\x1b"}, true, {special_key(Key::Esc)}},
        DecodeCase{"EscEsc", {"\x1b\x1b"}, true, {special_key(Key::Esc), special_key(Key::Esc)}},
        DecodeCase{"AltQ", {"\x1bq"}, false, {char_key(U'q', Alt)}},
        DecodeCase{"AltShiftQ", {"\x1bQ"}, false, {char_key(U'Q', Shift | Alt)}},
        DecodeCase{"AltCtrlC", {"\x1b\x03"}, false, {char_key(U'c', Ctrl | Alt)}},
        DecodeCase{"AltEnter", {"\x1b\r"}, false, {special_key(Key::Enter, Alt)}},
        DecodeCase{"AltUtf8", {"\x1b\xc3\xa9"}, false, {char_key(U'é', Alt)}},
        DecodeCase{"AltSplitOverReads", {"\x1b", "x"}, false, {char_key(U'x', Alt)}},
        DecodeCase{"AltBracketAfterTheDelay", {"\x1b["}, true, {char_key(U'[', Alt)}},
        DecodeCase{"AltShiftOAfterTheDelay", {"\x1bO"}, true, {char_key(U'O', Shift | Alt)}}),
    [](const auto& info) { return std::string(info.param.description); });

// The second parameter is the modifier bits plus one, with Shift 1, Alt 2 and Ctrl 4: 5 means
// Ctrl, and 4 means Shift and Alt. Unknown or unfinished sequences yield no key, but they must not
// swallow the key behind them. In the "\x1b[M abq" case the three bytes after M (space, a, b)
// belong to the mouse report, so only "q" is a key. A control byte inside a sequence breaks it off
// and counts as a key itself.
INSTANTIATE_TEST_SUITE_P(
    Sequences, Decode,
    ::testing::Values(
        DecodeCase{"Arrows",
                   {"\x1b[A\x1b[B\x1b[C\x1b[D"},
                   false,
                   {special_key(Key::Up), special_key(Key::Down), special_key(Key::Right),
                    special_key(Key::Left)}},
        DecodeCase{
            "Ss3ArrowsAndF1", {"\x1bOA\x1bOP"}, false, {special_key(Key::Up), function_key(1)}},
        DecodeCase{"CtrlUp", {"\x1b[1;5A"}, false, {special_key(Key::Up, Ctrl)}},
        DecodeCase{"ShiftAltEnd", {"\x1b[1;4F"}, false, {special_key(Key::End, Shift | Alt)}},
        DecodeCase{"CtrlF3", {"\x1b[1;5R"}, false, {function_key(3, Ctrl)}},
        DecodeCase{"Delete", {"\x1b[3~"}, false, {special_key(Key::Delete)}},
        DecodeCase{"ShiftDelete", {"\x1b[3;2~"}, false, {special_key(Key::Delete, Shift)}},
        DecodeCase{"PageUpPageDownHome",
                   {"\x1b[5~\x1b[6~\x1b[1~"},
                   false,
                   {special_key(Key::PageUp), special_key(Key::PageDown), special_key(Key::Home)}},
        DecodeCase{"F5AndF12", {"\x1b[15~\x1b[24~"}, false, {function_key(5), function_key(12)}},
        DecodeCase{"BackTab", {"\x1b[Z"}, false, {special_key(Key::BackTab, Shift)}},
        DecodeCase{"SplitAfterEsc", {"\x1b", "[A"}, false, {special_key(Key::Up)}},
        DecodeCase{
            "SplitInsideParameters", {"\x1b[1;", "5", "A"}, false, {special_key(Key::Up, Ctrl)}},
        DecodeCase{"SequenceThenQuit", {"\x1b[Aq"}, false, {special_key(Key::Up), char_key(U'q')}},
        DecodeCase{"IncompleteSequenceDroppedAfterTheDelay", {"\x1b[1;"}, true, {}},
        DecodeCase{"MouseAndFocusReportsDropped",
                   {"\x1b[<0;10;5M\x1b[I\x1b[M abq"},
                   false,
                   {char_key(U'q')}},
        DecodeCase{"UnknownSequenceDropped", {"\x1b[99x\x1b[?1;2cq"}, false, {char_key(U'q')}},
        DecodeCase{"BrokenSequenceKeepsTheNextKey", {"\x1b[1\x03"}, false, {char_key(U'c', Ctrl)}}),
    [](const auto& info) { return std::string(info.param.description); });

// The form is key code, then modifiers plus one, then "u". With 99;6 the bits are 5, Ctrl and
// Shift, and the letter becomes upper case. A second code after a colon is the shifted key, so
// 49:33 gives "!" rather than "1". A number after the modifiers tells the kind: 2 is a repeat and
// 3 a release. The last case carries the same data in another order, with the modifiers before the
// key code and "~" at the end.
INSTANTIATE_TEST_SUITE_P(
    CsiU, Decode,
    ::testing::Values(
        DecodeCase{"CtrlC", {"\x1b[99;5u"}, false, {char_key(U'c', Ctrl)}},
        DecodeCase{"CtrlShiftCIsUpperCase", {"\x1b[99;6u"}, false, {char_key(U'C', Ctrl | Shift)}},
        DecodeCase{"ShiftedKeyReported", {"\x1b[49:33;2u"}, false, {char_key(U'!', Shift)}},
        DecodeCase{"PlainEsc", {"\x1b[27u"}, false, {special_key(Key::Esc)}},
        DecodeCase{"QRelease", {"\x1b[113;1:3u"}, false, {released(char_key(U'q'))}},
        DecodeCase{"QRepeat", {"\x1b[113;1:2u"}, false, {repeated(char_key(U'q'))}},
        DecodeCase{"ModifierKeyAloneDropped", {"\x1b[57441;2u"}, false, {}},
        DecodeCase{"ModifyOtherKeysCtrlC", {"\x1b[27;5;99~"}, false, {char_key(U'c', Ctrl)}}),
    [](const auto& info) { return std::string(info.param.description); });

struct QuitCase {
  const char* description;
  KeyEvent event;
  bool quits;
};

class Quit : public ::testing::TestWithParam<QuitCase> {};

// Takes ready-made events, so a failure here points at the decision and not at the decoding.
TEST_P(Quit, Decides) { EXPECT_EQ(is_quit_key(GetParam().event), GetParam().quits); }

// Q and Esc quit under each modifier combination listed. Ctrl+C also quits with Alt added but not
// with Shift, and a plain "c" does nothing. Releases and repeats are refused even for a quit key,
// so a held key does not count again.
INSTANTIATE_TEST_SUITE_P(
    Keys, Quit,
    ::testing::Values(
        QuitCase{"q", char_key(U'q'), true}, QuitCase{"ShiftQ", char_key(U'Q', Shift), true},
        QuitCase{"CtrlQ", char_key(U'q', Ctrl), true}, QuitCase{"AltQ", char_key(U'q', Alt), true},
        QuitCase{"Esc", special_key(Key::Esc), true},
        QuitCase{"CtrlAltEsc", special_key(Key::Esc, Ctrl | Alt), true},
        QuitCase{"CtrlC", char_key(U'c', Ctrl), true},
        QuitCase{"CtrlAltC", char_key(U'c', Ctrl | Alt), true},
        QuitCase{"CtrlShiftC", char_key(U'C', Ctrl | Shift), false},
        QuitCase{"PlainC", char_key(U'c'), false}, QuitCase{"AltC", char_key(U'c', Alt), false},
        QuitCase{"ReleasedQ", released(char_key(U'q')), false},
        QuitCase{"RepeatedEsc", repeated(special_key(Key::Esc)), false},
        QuitCase{"Enter", special_key(Key::Enter), false},
        QuitCase{"Up", special_key(Key::Up), false}, QuitCase{"F1", function_key(1), false},
        QuitCase{"OtherLetter", char_key(U'x'), false}),
    [](const auto& info) { return std::string(info.param.description); });

// From the bytes a terminal sends to the run loop's decision.
TEST(QuitFromBytes, DecodesAndDecides) {
  struct Case {
    std::string bytes;
    bool quits;
  };
  // A lone escape byte is absent because it would yield no event until expiry, and this loop never
  // calls expire().
  for (const Case& c : {Case{"q", true}, Case{"Q", true}, Case{"\x03", true}, Case{"\x11", true},
                        Case{"\x1bq", true}, Case{"\x1b[99;6u", false}, Case{"\x1b[A", false},
                        Case{"c", false}, Case{"\x1b[113;1:3u", false}}) {
    KeyDecoder decoder;
    std::vector<KeyEvent> events;
    decoder.feed(c.bytes, events);
    // Stops before events[0] is read if the bytes gave no event or more than one.
    ASSERT_EQ(events.size(), 1u) << c.bytes;
    EXPECT_EQ(is_quit_key(events[0]), c.quits) << to_string(events[0]);
  }
}

TEST(KeyText, NamesKeysForLogs) {
  EXPECT_EQ(to_string(char_key(U'c', Ctrl)), "Ctrl+c");
  // Modifiers print in a fixed order, whatever order they were combined in: Shift | Alt reads
  // "Alt+Shift".
  EXPECT_EQ(to_string(special_key(Key::Up, Shift | Alt)), "Alt+Shift+Up");
  // Only the kind differs from a press, and it shows as a suffix.
  EXPECT_EQ(to_string(released(function_key(5))), "F5 (release)");
}

}  // namespace
}  // namespace orvalen::display
