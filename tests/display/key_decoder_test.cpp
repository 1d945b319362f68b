/*
 * Follows key presses from the raw bytes a terminal sends, through key events, to the commands
 * they trigger. A decoder is fed one or more reads and appends finished events to a list; input
 * that may still grow into something longer stays pending until more bytes arrive or the caller
 * expires it. The tables first check the decoded events alone, then later tests hand those events
 * to the quit decision and the command lookup. Each case starts with a fresh decoder, because
 * pending bytes would otherwise leak into the next one.
 */
#include "display/key_decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "display/key_commands.h"
#include "display/key_event.h"

namespace orvalen::display {

// GoogleTest finds this printer by argument-dependent lookup, so it must stay in the namespace of
// KeyEvent and outside the unnamed one. Without it a failed comparison would not show keys in
// readable form.
void PrintTo(const KeyEvent& e, std::ostream* os) { *os << to_string(e); }

namespace {

constexpr Modifiers None = Modifiers::None;
constexpr Modifiers Shift = Modifiers::Shift;
constexpr Modifiers Alt = Modifiers::Alt;
constexpr Modifiers Ctrl = Modifiers::Control;

// Works on its own copy and changes only the kind, so key and modifiers stay those of the event
// passed in.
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
  // The exact events in order; an empty list means that the bytes are consumed without giving a
  // key.
  std::vector<KeyEvent> events;
};

class Decode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Decode, GivesTheKeys) {
  KeyDecoder decoder;
  std::vector<KeyEvent> events;
  // All reads go to the same decoder, which has to remember an unfinished key from one read to the
  // next.
  for (const std::string& read : GetParam().reads) decoder.feed(read, events);
  if (GetParam().expire_at_end) {
    // A case that expects a timeout must really be waiting for one; if the decoder had already
    // decided, this check fails before expire can hide it.
    EXPECT_TRUE(decoder.pending());
    decoder.expire(events);
  }
  // For cases without a timeout this also shows that the keys were decided at once, with no delay
  // for the user.
  EXPECT_FALSE(decoder.pending());
  EXPECT_EQ(events, GetParam().events);
}

// A control byte stands for the letter 0x60 above it: 0x03 + 0x60 = 0x63, which is 'c' with Ctrl.
// Carriage return, tab and 0x7f are exceptions and give named keys. Upper-case letters carry
// Shift. The euro sign is the three bytes e2 82 ac, so feeding them one at a time must give one
// event, and a lead byte followed by 'q' loses only the lead byte.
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

// An escape byte is ambiguous: it may be the Esc key, Alt with the next key, or the start of a
// sequence. With 'q' behind it the answer is clear at once, but '[' and 'O' also open sequences,
// so these become Alt keys only when time runs out. A second escape byte does not settle the first
// as Alt, and both come out as Esc.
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

// The modifier parameter is one more than a sum of Shift 1, Alt 2 and Ctrl 4: in \"1;5A\" 5 - 1 =
// 4 is Ctrl, and in \"1;4F\" 4 - 1 = 3 is Shift and Alt. An old-style mouse report has three more
// bytes after its 'M', so in \"M abq\" the space, 'a' and 'b' belong to it and only 'q' is a key.
// A sequence cut off by the timeout gives nothing, rather than its characters as typed keys, while
// a control byte inside a broken one is still decoded.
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

// The forms of the movement keys that xterm (normal and application cursor mode), tmux,
// screen, rxvt and the Linux console send.
INSTANTIATE_TEST_SUITE_P(
    TerminalForms, Decode,
    ::testing::Values(
        DecodeCase{"Ss3ArrowsApplicationMode",
                   {"\x1bOA\x1bOB\x1bOC\x1bOD"},
                   false,
                   {special_key(Key::Up), special_key(Key::Down), special_key(Key::Right),
                    special_key(Key::Left)}},
        DecodeCase{"CsiHomeEndXterm",
                   {"\x1b[H\x1b[F"},
                   false,
                   {special_key(Key::Home), special_key(Key::End)}},
        DecodeCase{"Ss3HomeEndApplicationMode",
                   {"\x1bOH\x1bOF"},
                   false,
                   {special_key(Key::Home), special_key(Key::End)}},
        DecodeCase{"TildeHomeEndTmuxScreenConsole",
                   {"\x1b[1~\x1b[4~"},
                   false,
                   {special_key(Key::Home), special_key(Key::End)}},
        DecodeCase{"TildeHomeEndRxvt",
                   {"\x1b[7~\x1b[8~"},
                   false,
                   {special_key(Key::Home), special_key(Key::End)}},
        DecodeCase{"PageKeys",
                   {"\x1b[6~\x1b[5~"},
                   false,
                   {special_key(Key::PageDown), special_key(Key::PageUp)}},
        DecodeCase{"CtrlPageDown", {"\x1b[6;5~"}, false, {special_key(Key::PageDown, Ctrl)}},
        DecodeCase{"Ss3WithModifier", {"\x1bO5B"}, false, {special_key(Key::Down, Ctrl)}},
        DecodeCase{
            "Ss3WithModifierSplit", {"\x1bO", "2", "A"}, false, {special_key(Key::Up, Shift)}},
        DecodeCase{"Ss3DigitsCutOffDropped", {"\x1bO5"}, true, {}},
        DecodeCase{"ConsoleF1AndF5", {"\x1b[[A\x1b[[E"}, false, {function_key(1), function_key(5)}},
        DecodeCase{"ConsoleFunctionKeySplit", {"\x1b[", "[", "B"}, false, {function_key(2)}},
        DecodeCase{"ConsoleUnknownDroppedNextKept", {"\x1b[[Zq"}, false, {char_key(U'q')}},
        DecodeCase{"DownSplitAfterEsc", {"\x1b", "[B"}, false, {special_key(Key::Down)}},
        DecodeCase{
            "PageDownSplitInThree", {"\x1b", "[6", "~"}, false, {special_key(Key::PageDown)}},
        DecodeCase{"Ss3EndSplitAfterEsc", {"\x1b", "OF"}, false, {special_key(Key::End)}}),
    [](const auto& info) { return std::string(info.param.description); });

// The keys of the box, as raw bytes.
INSTANTIATE_TEST_SUITE_P(
    BoxKeys, Decode,
    ::testing::Values(DecodeCase{"Letters",
                                 {" pjkgGd?h"},
                                 false,
                                 {char_key(U' '), char_key(U'p'), char_key(U'j'), char_key(U'k'),
                                  char_key(U'g'), char_key(U'G', Shift), char_key(U'd'),
                                  char_key(U'?'), char_key(U'h')}},
                      DecodeCase{"EnterAsCarriageReturn", {"\r"}, false, {special_key(Key::Enter)}},
                      DecodeCase{"EnterAsLineFeed", {"\n"}, false, {special_key(Key::Enter)}},
                      DecodeCase{"CtrlL", {"\x0c"}, false, {char_key(U'l', Ctrl)}},
                      DecodeCase{"CtrlZ", {"\x1a"}, false, {char_key(U'z', Ctrl)}},
                      DecodeCase{"Ss3KeypadEnter", {"\x1bOM"}, false, {special_key(Key::Enter)}}),
    [](const auto& info) { return std::string(info.param.description); });

// These forms carry the code point, then the modifiers, with an optional kind after a colon:
// \"113;1:3u\" is 'q' with no modifier, released, and kind 2 is a repeat. In \"99;6u\" 6 - 1 = 5
// is Shift and Ctrl, and the letter is given in upper case. When the shifted character is reported
// as well, as in \"49:33\", it replaces the base one, so '1' becomes '!'. The form ending in a
// tilde has the modifiers before the code point.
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

TEST_P(Quit, Decides) { EXPECT_EQ(is_quit_key(GetParam().event), GetParam().quits); }

// Extra modifiers do not stop 'q' or Esc from quitting in these cases. 'c' is stricter: it needs
// Ctrl and tolerates Alt, but Shift turns the quit off. Releases and repeats do not quit, so
// letting go of a key is not taken for a second press.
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
  // The byte 0x03 cannot say whether Shift was held and quits, while \"99;6u\" reports Shift and
  // does not. A lone escape byte would not fit in this list, since the loop never expires the
  // decoder and no event would come out.
  for (const Case& c : {Case{"q", true}, Case{"Q", true}, Case{"\x03", true}, Case{"\x11", true},
                        Case{"\x1bq", true}, Case{"\x1b[99;6u", false}, Case{"\x1b[A", false},
                        Case{"c", false}, Case{"\x1b[113;1:3u", false}}) {
    KeyDecoder decoder;
    std::vector<KeyEvent> events;
    decoder.feed(c.bytes, events);
    // Stops the test before the first element is read from an empty list, and rejects bytes that
    // give more than one key.
    ASSERT_EQ(events.size(), 1u) << c.bytes;
    EXPECT_EQ(is_quit_key(events[0]), c.quits) << to_string(events[0]);
  }
}

struct CommandCase {
  const char* description;
  // A string rather than a character pointer, so that it can hold the zero byte of Ctrl+Space; a
  // plain \"\\0\" literal would convert to an empty string.
  std::string bytes;
  Command command;
};

class Commands : public ::testing::TestWithParam<CommandCase> {};

// From the bytes a terminal sends to what the program does.
TEST_P(Commands, FollowFromTheBytes) {
  KeyDecoder decoder;
  std::vector<KeyEvent> events;
  decoder.feed(GetParam().bytes, events);
  // Needed for the lone escape byte, which stays pending until it expires. The other entries are
  // decided by their bytes alone.
  if (decoder.pending()) decoder.expire(events);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(command_for(events[0]), GetParam().command) << to_string(events[0]);
}

// Case matters for some letters: 'g' goes to the newest row and 'G' to the oldest, and 'P' does
// nothing although 'p' pauses. Byte 0x0a is both Ctrl+J and line feed; it decodes as Enter and so
// toggles the details. Alt is accepted with 'q' but not with 'j'. Releases and repeats map to no
// command here, so a held 'j' that the terminal reports as repeats does not scroll on.
INSTANTIATE_TEST_SUITE_P(
    Keys, Commands,
    ::testing::Values(
        CommandCase{"Space", " ", Command::TogglePause},
        CommandCase{"P", "p", Command::TogglePause}, CommandCase{"Down", "\x1b[B", Command::Older},
        CommandCase{"DownApplicationMode", "\x1bOB", Command::Older},
        CommandCase{"J", "j", Command::Older}, CommandCase{"Up", "\x1b[A", Command::Newer},
        CommandCase{"K", "k", Command::Newer},
        CommandCase{"PageDown", "\x1b[6~", Command::PageOlder},
        CommandCase{"PageUp", "\x1b[5~", Command::PageNewer},
        CommandCase{"End", "\x1b[F", Command::Oldest},
        CommandCase{"EndTilde", "\x1b[4~", Command::Oldest},
        CommandCase{"ShiftG", "G", Command::Oldest}, CommandCase{"Home", "\x1b[H", Command::Newest},
        CommandCase{"HomeTilde", "\x1b[1~", Command::Newest},
        CommandCase{"G", "g", Command::Newest},
        CommandCase{"EnterCr", "\r", Command::ToggleDetails},
        CommandCase{"EnterLf", "\n", Command::ToggleDetails},
        CommandCase{"D", "d", Command::ToggleDetails},
        CommandCase{"QuestionMark", "?", Command::ToggleHelp},
        CommandCase{"H", "h", Command::ToggleHelp}, CommandCase{"CtrlL", "\x0c", Command::Redraw},
        CommandCase{"CtrlZ", "\x1a", Command::Suspend}, CommandCase{"Q", "q", Command::Quit},
        CommandCase{"ShiftQ", "Q", Command::Quit}, CommandCase{"Esc", "\x1b", Command::Quit},
        CommandCase{"CtrlC", "\x03", Command::Quit}, CommandCase{"CtrlQ", "\x11", Command::Quit},
        CommandCase{"AltQ", "\x1bq", Command::Quit},
        // Near misses do nothing.
        CommandCase{"CtrlSpace", std::string(1, '\0'), Command::None},
        CommandCase{"CtrlJIsEnterNotJ", "\x0a", Command::ToggleDetails},
        CommandCase{"CtrlK", "\x0b", Command::None}, CommandCase{"CtrlH", "\x08", Command::None},
        CommandCase{"AltJ", "\x1bj", Command::None},
        CommandCase{"CtrlShiftL", "\x1b[108;6u", Command::None},
        CommandCase{"ShiftP", "P", Command::None},
        CommandCase{"ReleasedDown", "\x1b[1;1:3B", Command::None},
        CommandCase{"RepeatedJ", "\x1b[106;1:2u", Command::None},
        CommandCase{"F1", "\x1bOP", Command::None}, CommandCase{"OtherLetter", "x", Command::None}),
    [](const auto& info) { return std::string(info.param.description); });

TEST(KeyHelp, NamesEveryBoundKeyOnce) {
  std::string all;
  for (const KeyHelp& k : key_help()) {
    EXPECT_FALSE(k.keys.empty());
    EXPECT_FALSE(k.action.empty());
    EXPECT_FALSE(k.brief.empty());
    // The separator follows the last key of each entry too, so every key in the joined text ends
    // in a comma and can be searched for with it. That comma keeps \"h\" from matching inside
    // \"Ctrl\" or at the start of another word.
    all.append(k.keys).append(", ");
  }
  // Written out by hand rather than taken from the bindings, so a newly bound key has to be added
  // here to be checked.
  for (const char* key :
       {"space", "p",     "Down", "j", "Up", "k",      "PgDn",   "PgUp", "End", "G",     "Home",
        "g",     "Enter", "d",    "?", "h",  "Ctrl+L", "Ctrl+Z", "q",    "Esc", "Ctrl+C"}) {
    EXPECT_NE(all.find(std::string(key) + ","), std::string::npos) << key;
  }
}

TEST(KeyText, NamesKeysForLogs) {
  // The letter keeps its own case. Modifiers come out in a fixed order, Alt before Shift, however
  // they were combined, and the kind is appended in brackets for a release.
  EXPECT_EQ(to_string(char_key(U'c', Ctrl)), "Ctrl+c");
  EXPECT_EQ(to_string(special_key(Key::Up, Shift | Alt)), "Alt+Shift+Up");
  EXPECT_EQ(to_string(released(function_key(5))), "F5 (release)");
}

}  // namespace
}  // namespace orvalen::display
