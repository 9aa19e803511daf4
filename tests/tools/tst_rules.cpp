// The peer's rules engine in-process: each condition, each template, states,
// the first match winning, actions, [connect] and [[every]], bad files with
// their exact messages, reload, and the shipped examples.

#include "net/DataFrame.h"
#include "tools/peer/rules/Responder.h"
#include "tools/peer/rules/Rules.h"

#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

using namespace peer::rules;
using wirelet::DataFrame;

namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// 2027-01-05T04:55:03.123Z
const system_clock::time_point Now = sys_days{year{2027} / January / 5} + 4h + 55min + 3s + 123ms;

// Takes the TOML as bytes and gives it the fixed name "rules.toml", which is why expected messages
// and descriptions in these tests begin with that name. A bad text throws RulesError out of here.
// The set is shared and const, so two Responders can run on one.
std::shared_ptr<const RuleSet> Parsed(const QByteArray& toml) {
    return std::make_shared<const RuleSet>(ParseRules(toml.toStdString(), "rules.toml"));
}

// The defaults Index 7, OpCode 2 and Command 3 are relied on by expected values further down, such
// as "2/3" for {opcode}/{command}. Change one and those rows change with it.
wirelet::FrameBytes Received(const QByteArray& text, int index = 7, std::uint8_t opCode = 2,
                             std::uint8_t command = 3) {
    // Build takes only a text and an Index, so the other two header fields are set afterwards,
    // before the frame is turned into bytes. A text shorter than three bytes keeps the tail of the
    // "123" filler: "x" arrives as "x23".
    DataFrame frame = DataFrame::Build(text.toStdString(), index);
    frame.OpCode = opCode;
    frame.Command = command;
    return frame.ToBytes();
}

// Runs one received frame through the engine at the fixed time, so {time} has one known value. The
// call changes the device: its state may move and its counter grows by the frames sent, so the
// order of Fire calls within a test matters.
Decision Fire(Responder& device, const wirelet::FrameBytes& bytes) {
    return device.OnFrame(bytes.data(), bytes.size(), Now);
}

// Meant for replies built from a template, which are whole frames. A hex reply can have any
// length, so its raw bytes are compared instead.
DataFrame Sent(const OutFrame& out) {
    return DataFrame::Decode(out.bytes.data(), out.bytes.size());
}

// Returns the text as a receiver would see it, filler included: a reply of "OK" reads back as
// "OK3". Expected texts must allow for that.
QByteArray SentText(const OutFrame& out) {
    return QByteArray::fromStdString(Sent(out).Text());
}

// The one frame a decision sends, its text; "" with a failure when it sends
// another number of frames.
QByteArray OnlyText(const Decision& decision) {
    // The count is checked before frames[0] is touched. A decision without frames gives "<0
    // frames>", a text no row expects, so the caller's QCOMPARE fails and shows how many frames
    // there were.
    if (decision.frames.size() != 1) {
        qWarning("expected one frame, got %zu", decision.frames.size());
        return "<" + QByteArray::number(qulonglong(decision.frames.size())) + " frames>";
    }
    return SentText(decision.frames[0]);
}

// Turns the exception into a value that QCOMPARE can show. A file that parses gives "<accepted>",
// so a row expecting an error fails with a readable difference. An exception of another type is
// not caught here.
QString ErrorOf(const QByteArray& toml) {
    try {
        ParseRules(toml.toStdString(), "rules.toml");
    } catch (const RulesError& error) {
        return QString::fromUtf8(error.what());
    }
    return QStringLiteral("<accepted>");
}

} // namespace

// Qt Test runs the private slots as tests, and one with a _data twin runs once per row of that
// table. The tests build their own Responder objects, so states and counters don't carry from one
// test or row to the next.
class TestRules : public QObject {
    Q_OBJECT

private slots:
    void conditions_data();
    void conditions();
    void templates_data();
    void templates();
    void indexTemplates_data();
    void indexTemplates();
    void frameDefaultsAndHex();
    void firstMatchWins();
    void statesPerResponder();
    void actions();
    void connectAndEvery();
    void badFiles_data();
    void badFiles();
    void unreadableFile();
    void emptyFiles_data();
    void emptyFiles();
    void reloadKeepsStates_data();
    void reloadKeepsStates();
    void countsAndDescription();
    void examples_data();
    void examples();
};

// A row holds the TOML lines of a rule's condition, the frame to receive, and whether the rule
// must fire. QFETCH looks up columns by name and needs the exact type, hence the explicit
// QByteArray around the literals.
void TestRules::conditions_data() {
    QTest::addColumn<QByteArray>("condition");
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("index");
    QTest::addColumn<int>("opCode");
    QTest::addColumn<int>("command");
    QTest::addColumn<bool>("fires");

    // A rule without conditions matches whatever arrives, here a frame with all numbers at 0.
    QTest::newRow("no condition") << QByteArray() << QByteArray("x") << 0 << 0 << 0 << true;
    QTest::newRow("opcode holds") << QByteArray("opcode = 9") << QByteArray() << 7 << 9 << 3
                                  << true;
    // Only the opcode differs from the row before, so a failure points at that one test.
    QTest::newRow("opcode differs")
        << QByteArray("opcode = 9") << QByteArray() << 7 << 2 << 3 << false;
    QTest::newRow("command holds")
        << QByteArray("command = 0") << QByteArray() << 7 << 2 << 0 << true;
    QTest::newRow("command differs")
        << QByteArray("command = 0") << QByteArray() << 7 << 2 << 3 << false;
    // 65535 is the top of the Index range, and the next row uses 0, the value it would wrap to. An
    // exact index must not confuse the two.
    QTest::newRow("index exact") << QByteArray("index = 65535") << QByteArray() << 65535 << 2 << 3
                                 << true;
    QTest::newRow("index other") << QByteArray("index = 65535") << QByteArray() << 0 << 2 << 3
                                 << false;
    // Both ends of [low, high] belong to the range: 10 and 20 fire, while 9 and 21 in the rows
    // after don't.
    QTest::newRow("range low edge")
        << QByteArray("index = [10, 20]") << QByteArray() << 10 << 2 << 3 << true;
    QTest::newRow("range high edge")
        << QByteArray("index = [10, 20]") << QByteArray() << 20 << 2 << 3 << true;
    QTest::newRow("below range") << QByteArray("index = [10, 20]") << QByteArray() << 9 << 2 << 3
                                 << false;
    QTest::newRow("above range") << QByteArray("index = [10, 20]") << QByteArray() << 21 << 2 << 3
                                 << false;
    QTest::newRow("text equals") << QByteArray("text = \"PING\"") << QByteArray("PING") << 7 << 2
                                 << 3 << true;
    // `text` compares the whole text: "PINGS" begins with "PING" and still must not match.
    QTest::newRow("text longer") << QByteArray("text = \"PING\"") << QByteArray("PINGS") << 7 << 2
                                 << 3 << false;
    QTest::newRow("text case") << QByteArray("text = \"PING\"") << QByteArray("ping") << 7 << 2 << 3
                               << false;
    // The text ends at its first zero byte: what follows it is not text.
    QTest::newRow("text up to zero")
        << QByteArray("text = \"AB\"") << QByteArray("AB\0CD", 5) << 7 << 2 << 3 << true;
    // No zero byte at all: all 120 bytes are the text.
    QTest::newRow("text of 120 bytes")
        << "text = \"" + QByteArray(120, 'z') + "\"" << QByteArray(120, 'z') << 7 << 2 << 3 << true;
    // An empty text is one that starts with its zero: Build leaves "123" in an
    // empty frame, so that one's text is "123".
    QTest::newRow("empty text is the filler")
        << QByteArray("text = \"123\"") << QByteArray() << 7 << 2 << 3 << true;
    QTest::newRow("prefix holds") << QByteArray("prefix = \"GET \"") << QByteArray("GET x") << 7
                                  << 2 << 3 << true;
    // "A GET x" holds "GET " but doesn't start with it, which separates `prefix` from `contains`.
    QTest::newRow("prefix only inside")
        << QByteArray("prefix = \"GET \"") << QByteArray("A GET x") << 7 << 2 << 3 << false;
    QTest::newRow("contains holds")
        << QByteArray("contains = \"ERR\"") << QByteArray("an ERROR") << 7 << 2 << 3 << true;
    // The lower-case "error" shows that `contains` heeds case, as `text` does.
    QTest::newRow("contains not") << QByteArray("contains = \"ERR\"") << QByteArray("an error") << 7
                                  << 2 << 3 << false;
    // A regex may match anywhere in the text unless it is anchored. The pattern stands in a TOML
    // literal string, in single quotes, so its backslash reaches the regex engine unchanged.
    QTest::newRow("regex searches")
        << QByteArray("regex = 'T=\\d+'") << QByteArray("now T=21 C") << 7 << 2 << 3 << true;
    // The end fits, but "now " stands before the T, so '^' makes the match fail.
    QTest::newRow("regex anchored")
        << QByteArray("regex = '^T=\\d+$'") << QByteArray("now T=21") << 7 << 2 << 3 << false;
    // "héé" is five bytes in UTF-8 but three characters. '^h.{2}$' fits only if '.' takes a
    // character; counted in bytes, four would be left after the h.
    QTest::newRow("regex on characters")
        << QByteArray("regex = '^h.{2}$'") << QByteArray("héé") << 7 << 2 << 3 << true;
    // A byte that is not UTF-8 is one character (U+FFFD) to a regex.
    QTest::newRow("regex over bytes not UTF-8") << QByteArray("regex = '^a.b$'")
                                                << QByteArray("a\xFF"
                                                              "b")
                                                << 7 << 2 << 3 << true;
    // Conditions in one rule are joined by "and". Index 9 is the high edge of [1, 9]; the next row
    // changes only the Index, to 10, and that alone stops the rule.
    QTest::newRow("all hold") << QByteArray(
                                     "opcode = 5\ncommand = 6\nindex = [1, 9]\nprefix = \"a\"")
                              << QByteArray("ab") << 9 << 5 << 6 << true;
    QTest::newRow("one of all fails")
        << QByteArray("opcode = 5\ncommand = 6\nindex = [1, 9]\nprefix = \"a\"") << QByteArray("ab")
        << 10 << 5 << 6 << false;
}

void TestRules::conditions() {
    QFETCH(QByteArray, condition);
    QFETCH(QByteArray, text);
    QFETCH(int, index);
    QFETCH(int, opCode);
    QFETCH(int, command);
    QFETCH(bool, fires);
    // The condition is pasted between the [[rule]] header and the reply, so an empty one only
    // leaves a blank line. "hit" has three bytes and so covers the filler completely.
    Responder device(Parsed("[[rule]]\n" + condition + "\nreply = [{ text = \"hit\" }]\n"));
    const Decision decision =
        Fire(device, Received(text, index, std::uint8_t(opCode), std::uint8_t(command)));
    QCOMPARE(decision.Matched(), fires);
    QCOMPARE(decision.frames.size(), fires ? 1u : 0u);
    // Without a match there is no frames[0] to read.
    if (fires)
        QCOMPARE(SentText(decision.frames[0]), QByteArray("hit"));
}

// The expected texts are what comes back out of the sent frame, after expansion, filler and
// cutting.
void TestRules::templates_data() {
    QTest::addColumn<QByteArray>("condition"); // in the rule, before its reply
    QTest::addColumn<QByteArray>("tail");      // after the rule
    QTest::addColumn<QByteArray>("received");
    QTest::addColumn<int>("index");
    QTest::addColumn<QByteArray>("templateText");
    QTest::addColumn<QByteArray>("expected");

    const QByteArray none;
    QTest::newRow("literal") << none << none << QByteArray("x") << 7 << QByteArray("plain")
                             << QByteArray("plain");
    QTest::newRow("index") << none << none << QByteArray("x") << 300 << QByteArray("i={index}")
                           << QByteArray("i=300");
    // Index arithmetic is modulo 65536: 65535 + 1 gives 0, and in the next row 0 - 2 gives 65534.
    QTest::newRow("index+N wraps") << none << none << QByteArray("x") << 65535
                                   << QByteArray("i={index+1}") << QByteArray("i=0");
    QTest::newRow("index-N wraps")
        << none << none << QByteArray("x") << 0 << QByteArray("{index-2}") << QByteArray("65534");
    // An N of 0 is accepted and leaves the Index as received.
    QTest::newRow("index+0") << none << none << QByteArray("x") << 5 << QByteArray("i={index+0}")
                             << QByteArray("i=5");
    QTest::newRow("opcode, command") << none << none << QByteArray("x") << 7
                                     << QByteArray("{opcode}/{command}") << QByteArray("2/3");
    QTest::newRow("text") << none << none << QByteArray("hello") << 7 << QByteArray("<{text}>")
                          << QByteArray("<hello>");
    // An optional group that took no part is empty.
    QTest::newRow("captures") << QByteArray("regex = '^(\\w+)=(\\d+)(x)?$'") << none
                              << QByteArray("t=21") << 7 << QByteArray("{2}:{1}:{3}.")
                              << QByteArray("21:t:.");
    // The counter starts at 0 and is expanded before the frame itself is counted, so the first
    // frame sent shows 0.
    QTest::newRow("counter") << none << none << QByteArray("x") << 7 << QByteArray("n={counter}")
                             << QByteArray("n=0");
    // {state} is expanded once `next` has taken effect, so the reply shows "on" and not "start".
    // The tail adds a rule for state "on", because a `next` to a state that no [[rule]] or
    // [[every]] has is refused when the file is parsed.
    QTest::newRow("state after next")
        << QByteArray("next = \"on\"") << QByteArray("[[rule]]\nstate = \"on\"\n")
        << QByteArray("x") << 7 << QByteArray("<{state}>") << QByteArray("<on>");
    QTest::newRow("time") << none << none << QByteArray("x") << 7 << QByteArray("{time}")
                          << QByteArray("2027-01-05T04:55:03.123Z");
    // Doubled braces each give one plain brace: "{{index}}" becomes "{index}" and is not expanded,
    // and "}}{{" becomes "}{".
    QTest::newRow("braces") << none << none << QByteArray("x") << 7 << QByteArray("{{index}} }}{{")
                            << QByteArray("{index} }{");
    // A template is expanded once: braces in what a field puts in stay text.
    QTest::newRow("braces in a field") << none << none << QByteArray("{index}") << 7
                                       << QByteArray("{text}") << QByteArray("{index}");
    // A text of less than three bytes leaves the rest of the "123" every
    // frame is filled with, as every sent frame's.
    QTest::newRow("short text") << none << none << QByteArray("x") << 7 << QByteArray("OK")
                                << QByteArray("OK3");
    // The text is cut at 120 bytes, as every sent frame's.
    QTest::newRow("cut at 120") << none << none << QByteArray(100, 'a') << 7
                                << QByteArray("{text}{text}") << QByteArray(120, 'a');
}

void TestRules::templates() {
    QFETCH(QByteArray, condition);
    QFETCH(QByteArray, tail);
    QFETCH(QByteArray, received);
    QFETCH(int, index);
    QFETCH(QByteArray, templateText);
    QFETCH(QByteArray, expected);
    // The template goes into a TOML literal string, so a row can't have a single quote in it. The
    // condition must stand before the tail, since the tail opens a table of its own and later keys
    // would belong to that one.
    Responder device(Parsed("[[rule]]\n" + condition + "\nreply = [{ text = '" + templateText +
                            "' }]\n" + tail));
    QCOMPARE(OnlyText(Fire(device, Received(received, index))), expected);
}

// The index column is a line of TOML for the reply frame, and sentIndex is the Index read back
// from what was sent.
void TestRules::indexTemplates_data() {
    QTest::addColumn<QByteArray>("index");
    QTest::addColumn<QByteArray>("received");
    QTest::addColumn<int>("receivedIndex");
    QTest::addColumn<int>("sentIndex");

    // With no index key the reply carries the Index of the frame it answers.
    QTest::newRow("default is the received") << QByteArray() << QByteArray("x") << 4321 << 4321;
    QTest::newRow("fixed integer") << QByteArray("index = 65535") << QByteArray("x") << 1 << 65535;
    // Digits in a string are a valid index too, the same as a TOML integer.
    QTest::newRow("fixed in a string")
        << QByteArray("index = \"12\"") << QByteArray("x") << 1 << 12;
    QTest::newRow("index+1") << QByteArray("index = \"{index+1}\"") << QByteArray("x") << 41 << 42;
    QTest::newRow("index+1 wraps")
        << QByteArray("index = \"{index+1}\"") << QByteArray("x") << 65535 << 0;
    QTest::newRow("index-1 wraps")
        << QByteArray("index = \"{index-1}\"") << QByteArray("x") << 0 << 65535;
    // The received OpCode, 2 by default, becomes the reply's Index.
    QTest::newRow("opcode") << QByteArray("index = \"{opcode}\"") << QByteArray("x") << 1 << 2;
    QTest::newRow("counter") << QByteArray("index = \"{counter}\"") << QByteArray("x") << 9 << 0;
    // A captured number is known only when a frame arrives, so it can't be refused with the file.
    // It is reduced modulo 65536 instead: 70000 is sent as 4464.
    QTest::newRow("capture") << QByteArray("index = \"{1}\"\n") << QByteArray("SET 70000") << 1
                             << 70000 % 65536;
    // A capture that holds no number, here "x", gives Index 0, and the frame is still sent.
    QTest::newRow("capture with no digits")
        << QByteArray("index = \"{1}\"\n") << QByteArray("SET x") << 1 << 0;
}

void TestRules::indexTemplates() {
    QFETCH(QByteArray, index);
    QFETCH(QByteArray, received);
    QFETCH(int, receivedIndex);
    QFETCH(int, sentIndex);
    // One regex serves all rows. "SET 70000" captures "70000", and the optional group also lets
    // plain "x" through, which arrives as "x23". If it didn't match, rows that have nothing to do
    // with captures would fail.
    Responder device(
        Parsed("[[rule]]\nregex = '^(?:SET )?(\\w+)$'\n[[rule.reply]]\ntext = 'r'\n" + index));
    const Decision decision = Fire(device, Received(received, receivedIndex));
    // A failing QCOMPARE returns from the test, so frames[0] below is read only when it exists.
    QCOMPARE(decision.frames.size(), 1u);
    QCOMPARE(int(Sent(decision.frames[0]).Index), sentIndex);
}

// One rule sends an all-default frame, one with its fields set, and a hex frame, so their order,
// delays and sizes can be checked from one decision.
void TestRules::frameDefaultsAndHex() {
    Responder device(Parsed(R"([[rule]]
reply = [
    {},
    { opcode = 0, command = 255, text = "t", delay_ms = 250 },
    { hex = "ff 00:01", delay_ms = 5 },
]
)"));
    // 513 is 0x0201: its two bytes differ, so an Index written in the wrong byte order would come
    // out as 258 and be noticed.
    const Decision decision = Fire(device, Received("in", 513));
    QCOMPARE(decision.frames.size(), 3u);
    // Every field left out: the frame Build makes of an empty text, its Index
    // the received one.
    const wirelet::FrameBytes plain = DataFrame::Build("", 513).ToBytes();
    // Comparing whole frames also pins the default OpCode and Command to the ones Build sets. The
    // copy into a vector is needed because sent bytes vary in length and aren't held in a
    // FrameBytes.
    QCOMPARE(decision.frames[0].bytes, std::vector<std::uint8_t>(plain.begin(), plain.end()));
    QCOMPARE(decision.frames[0].delayMs, 0);
    const DataFrame odd = Sent(decision.frames[1]);
    // A frame made from a template has the full size however short its text is.
    QCOMPARE(decision.frames[1].bytes.size(), wirelet::FrameSize);
    QCOMPARE(int(odd.OpCode), 0);
    QCOMPARE(int(odd.Command), 255);
    QCOMPARE(odd.Text(), std::string("t23"));
    QCOMPARE(decision.frames[1].delayMs, 250);
    // Spaces and colons only separate the bytes. The three bytes go out alone, without header,
    // filler or padding.
    QCOMPARE(decision.frames[2].bytes, (std::vector<std::uint8_t>{0xFF, 0x00, 0x01}));
    QCOMPARE(decision.frames[2].delayMs, 5);
    // Three frames sent: the next one counts from 3.
    QCOMPARE(device.Counter(), 3u);
}

void TestRules::firstMatchWins() {
    Responder device(Parsed(R"(# comment
[[rule]]
prefix = "A"
reply = [{ text = "first" }]

[[rule]]
text = "ABC"
reply = [{ text = "second" }]

[[rule]]
reply = [{ text = "any" }]
)"));
    // "ABC" would satisfy all three rules, so the answer shows that the place in the file decides
    // and not how exact the condition is.
    Decision decision = Fire(device, Received("ABC"));
    QCOMPARE(decision.rule, 1);
    QCOMPARE(decision.line, 2);
    QCOMPARE(OnlyText(decision), QByteArray("first"));
    // "BCD" fails the prefix of rule 1 and the text of rule 2, and so reaches the rule without
    // conditions.
    decision = Fire(device, Received("BCD"));
    QCOMPARE(decision.rule, 3);
    QCOMPARE(decision.line, 10);
    QCOMPARE(OnlyText(decision), QByteArray("any"));
}

void TestRules::statesPerResponder() {
    const auto rules = Parsed(R"([[rule]]
state = "start"
text = "LOGIN"
reply = [{ text = "OKAY" }]
next = "ready"

[[rule]]
state = "ready"
text = "LOGIN"
reply = [{ text = "ALREADY" }]

[[rule]]
state = "ready"
text = "QUIT"
next = "start"
)");
    // Both devices run on the same rule set. The current state lives in the Responder, so a login
    // on one must not show on the other.
    Responder first(rules);
    Responder second(rules);
    // A new Responder begins in "start"; the file has no key to choose it.
    QCOMPARE(first.State(), std::string("start"));
    Decision decision = Fire(first, Received("LOGIN"));
    QCOMPARE(OnlyText(decision), QByteArray("OKAY"));
    QCOMPARE(decision.stateBefore, std::string("start"));
    QCOMPARE(decision.stateAfter, std::string("ready"));
    // The same text now gets another answer, because the first LOGIN moved the state and rule 2
    // requires "ready".
    QCOMPARE(OnlyText(Fire(first, Received("LOGIN"))), QByteArray("ALREADY"));
    // The other connection has its own state: still before its login.
    QCOMPARE(OnlyText(Fire(second, Received("LOGIN"))), QByteArray("OKAY"));
    // A rule of no other state matches nothing here: no answer, no change.
    decision = Fire(first, Received("HELLO"));
    QVERIFY(!decision.Matched());
    QCOMPARE(decision.stateAfter, std::string("ready"));
    // A rule without a reply still counts as matched and still applies its `next`.
    decision = Fire(first, Received("QUIT"));
    QCOMPARE(decision.rule, 3);
    QVERIFY(decision.frames.empty());
    QCOMPARE(first.State(), std::string("start"));
    // `second` stays in "ready" from its own LOGIN while `first` has gone back to "start".
    QCOMPARE(second.State(), std::string("ready"));
}

void TestRules::actions() {
    Responder device(Parsed(R"([[rule]]
text = "DROP"
action = "ignore"
next = "dropped"

[[rule]]
text = "BYE"
reply = [{ text = "bye" }]
action = "close"

[[rule]]
text = "KILL"
action = "reset"

[[rule]]
state = "dropped"
reply = [{ text = "after a drop" }]

[[rule]]
reply = [{ text = "any" }]
)"));
    // ignore: matched and counted, no frame, and no later rule tried.
    Decision decision = Fire(device, Received("DROP"));
    QCOMPARE(decision.rule, 1);
    QCOMPARE(decision.action, Action::Ignore);
    QVERIFY(decision.frames.empty());
    QCOMPARE(device.State(), std::string("dropped"));
    // The BYE rule names no state, so it holds in "dropped" as well. It also stands before the
    // "dropped" rule, which would otherwise take this frame.
    decision = Fire(device, Received("BYE"));
    QCOMPARE(decision.action, Action::Close);
    // Closing doesn't suppress the reply: the decision carries both the frame and the action.
    QCOMPARE(OnlyText(decision), QByteArray("bye"));
    decision = Fire(device, Received("KILL"));
    QCOMPARE(decision.action, Action::Reset);
    QVERIFY(decision.frames.empty());
    // BYE and KILL had no `next`, so the state is still "dropped" and the fourth rule answers. It
    // names no action, which gives Action::None.
    QCOMPARE(Fire(device, Received("x")).action, Action::None);
}

// The counter runs through all kinds of sent frames. The two greetings take 0 and 1, the tick 2,
// the reply to GOGO 3 and the beat 4, so the calls below depend on their order.
void TestRules::connectAndEvery() {
    Responder device(Parsed(R"([connect]
reply = [{ text = "HELLO {index} {counter}" }, { text = "{state}", index = "{index+100}" }]

[[rule]]
text = "GOGO"
next = "on"
reply = [{ text = "going" }]

[[every]]
ms = 1000
frame = { text = "tick {counter}" }

[[every]]
ms = 250
state = "on"
frame = { opcode = 9, text = "beat" }
)"));
    const std::vector<OutFrame> hello = device.OnConnect(Now);
    QCOMPARE(hello.size(), 2u);
    QCOMPARE(SentText(hello[0]), QByteArray("HELLO 0 0"));
    QCOMPARE(int(Sent(hello[0]).Index), 0);
    QCOMPARE(SentText(hello[1]), QByteArray("start"));
    // There is no received frame on connect, so {index} takes the counter's value. The second
    // greeting is number 1, and 1 + 100 gives 101.
    QCOMPARE(int(Sent(hello[1]).Index), 101);
    // The argument is the position in the `every` list, from 0. The Responder does no waiting
    // itself: two timers fire below at the same Now, so keeping the period is up to its caller.
    std::optional<OutFrame> tick = device.OnEvery(0, Now);
    QVERIFY(tick);
    QCOMPARE(SentText(*tick), QByteArray("tick 2"));
    QCOMPARE(int(Sent(*tick).Index), 2);
    // The beat waits for its state.
    QVERIFY(!device.OnEvery(1, Now));
    QCOMPARE(OnlyText(Fire(device, Received("GOGO"))), QByteArray("going"));
    const std::optional<OutFrame> beat = device.OnEvery(1, Now);
    QVERIFY(beat);
    QCOMPARE(int(Sent(*beat).OpCode), 9);
    QCOMPARE(int(Sent(*beat).Index), 4);
    QCOMPARE(device.Rules().every[1].ms, 250);
}

// Messages begin with file, line and column, both counted from 1. For an unknown key the position
// is the key's, for a bad value the value's. The lists of valid keys are part of the text, so a
// new key in the parser changes these rows too.
void TestRules::badFiles_data() {
    QTest::addColumn<QByteArray>("toml");
    QTest::addColumn<QString>("message");

    QTest::newRow("TOML syntax")
        << QByteArray("[[rule]]\ntext = \"open\n")
        << "rules.toml:2:13: Error while parsing string: unescaped control characters other than "
           "TAB (U+0009) are explicitly prohibited";
    // The blank line and the two spaces make sure the key's real position is reported, 2:3.
    QTest::newRow("unknown top key") << QByteArray("\n  rules = 1\n")
                                     << "rules.toml:2:3: unknown key \"rules\" in the rules file "
                                        "(its keys: rule, connect, every)";
    QTest::newRow("unknown rule key")
        << QByteArray("[[rule]]\ntext = \"a\"\nreplies = []\n")
        << "rules.toml:3:1: unknown key \"replies\" in [[rule]] (its keys: opcode, command, index, "
           "text, prefix, contains, regex, state, reply, next, action)";
    QTest::newRow("unknown frame key") << QByteArray("[[rule]]\nreply = [{ txt = \"a\" }]\n")
                                       << "rules.toml:2:12: unknown key \"txt\" in a reply frame "
                                          "(its keys: opcode, command, index, text, hex, delay_ms)";
    // delay_ms belongs to reply frames only, so the same key is unknown in a timer's frame and
    // missing from its list.
    QTest::newRow("delay in an every frame")
        << QByteArray("[[every]]\nms = 5\nframe = { delay_ms = 1 }\n")
        << "rules.toml:3:11: unknown key \"delay_ms\" in an [[every]] frame (its keys: opcode, "
           "command, index, text, hex)";
    // Two positions are given: 2:9 is where the pattern stands in the file, and offset 3 is the
    // place within 'a(b'.
    QTest::newRow("bad regex")
        << QByteArray("[[rule]]\nregex = 'a(b'\n")
        << "rules.toml:2:9: bad regex: missing closing parenthesis at offset 3";
    // A misspelt state would leave the device where no rule speaks for it, so `next` must name a
    // state that some [[rule]] or [[every]] has.
    QTest::newRow("unknown next") << QByteArray(
                                         "[[rule]]\nnext = \"redy\"\n[[rule]]\nstate = \"ready\"\n")
                                  << "rules.toml:2:8: unknown state \"redy\" in next: no [[rule]] "
                                     "or [[every]] has state = \"redy\"";
    // The check the other way round: a timer's state must be reachable through the rules, as a
    // `state` or a `next`.
    QTest::newRow("unknown every state")
        << QByteArray("[[every]]\nms = 5\nframe = {}\nstate = \"on\"\n")
        << "rules.toml:4:9: unknown state \"on\" in [[every]]: no [[rule]] has it as state or next";
    QTest::newRow("empty state") << QByteArray("[[rule]]\nstate = \"\"\n")
                                 << "rules.toml:2:9: state must name a state: it is empty";
    QTest::newRow("opcode out of range") << QByteArray("[[rule]]\nopcode = 256\n")
                                         << "rules.toml:2:10: opcode 256 is out of range 0-255";
    QTest::newRow("command not integer") << QByteArray("[[rule]]\ncommand = \"3\"\n")
                                         << "rules.toml:2:11: command must be an integer 0-255";
    // The position is that of the bad item inside the array, column 10. The next row, where the
    // pair as a whole is wrong, points at the bracket in column 9.
    QTest::newRow("index negative") << QByteArray("[[rule]]\nindex = [-1, 5]\n")
                                    << "rules.toml:2:10: index -1 is out of range 0-65535";
    QTest::newRow("index range empty")
        << QByteArray("[[rule]]\nindex = [5, 4]\n")
        << "rules.toml:2:9: index range [5, 4] is empty: its low is above its high";
    QTest::newRow("index three items")
        << QByteArray("[[rule]]\nindex = [1, 2, 3]\n")
        << "rules.toml:2:9: index must be an integer 0-65535 or [low, high]";
    // 121 bytes is one more than a frame's text can hold, so such a test is refused instead of
    // never firing.
    QTest::newRow("text too long") << "[[rule]]\nprefix = \"" + QByteArray(121, 'a') + "\"\n"
                                   << "rules.toml:2:10: prefix can never match: a frame's text is "
                                      "at most 120 bytes, up to its first zero byte";
    // The position is the second test's, the one that makes it too many.
    QTest::newRow("two text tests") << QByteArray("[[rule]]\ntext = \"a\"\nprefix = \"a\"\n")
                                    << "rules.toml:3:1: a rule takes one of text, prefix, "
                                       "contains, regex: this one has text and prefix";
    QTest::newRow("unknown action")
        << QByteArray("[[rule]]\naction = \"drop\"\n")
        << "rules.toml:2:10: action \"drop\" is none of \"close\", \"reset\", \"ignore\"";
    // The message points at the action although the reply comes later in the file.
    QTest::newRow("ignore with reply")
        << QByteArray("[[rule]]\naction = \"ignore\"\nreply = [{}]\n")
        << "rules.toml:2:10: action \"ignore\" sends no reply: this rule has a reply";
    QTest::newRow("reply not array")
        << QByteArray("[[rule]]\nreply = { text = \"a\" }\n")
        << "rules.toml:2:9: reply must be an array of frames: [{ text = \"...\" }, ...]";
    // Template errors give the start of the string, column 19, and not the place of the field
    // inside it.
    QTest::newRow("unknown field") << QByteArray("[[rule]]\nreply = [{ text = \"{idx}\" }]\n")
                                   << "rules.toml:2:19: unknown template field {idx}";
    QTest::newRow("unclosed brace")
        << QByteArray("[[rule]]\nreply = [{ text = \"a{index\" }]\n")
        << "rules.toml:2:19: a '{' without its '}' in a template: write '{{' for a brace";
    QTest::newRow("lone close brace")
        << QByteArray("[[rule]]\nreply = [{ text = \"a}\" }]\n")
        << "rules.toml:2:19: a lone '}' in a template: write '}}' for a brace";
    // 65536 is the first N that is too big.
    QTest::newRow("index+N too big")
        << QByteArray("[[rule]]\nreply = [{ text = \"{index+65536}\" }]\n")
        << "rules.toml:2:19: template field {index+65536}: N of {index+N} must be a number 0-65535";
    // Without a regex there are 0 groups, so even {1} is refused. The next row has one group and
    // asks for a second, and also covers the singular "group" in the message.
    QTest::newRow("capture without regex")
        << QByteArray("[[rule]]\ntext = \"a\"\nreply = [{ text = \"{1}\" }]\n")
        << "rules.toml:3:19: template field {1} does not exist: the rule's regex has 0 capture "
           "groups";
    QTest::newRow("capture beyond groups")
        << QByteArray("[[rule]]\nregex = '(a)'\nreply = [{ text = \"{2}\" }]\n")
        << "rules.toml:3:19: template field {2} does not exist: the rule's regex has 1 capture "
           "group";
    // {opcode} is refused here but {index} is not, since outside a reply it stands for the
    // counter.
    QTest::newRow("received field in connect")
        << QByteArray("[connect]\nreply = [{ text = \"{opcode}\" }]\n")
        << "rules.toml:2:19: template field {opcode} is a received frame's: [connect] and "
           "[[every]] answer no frame";
    QTest::newRow("capture in every")
        << QByteArray("[[every]]\nms = 10\nframe = { text = \"{1}\" }\n")
        << "rules.toml:3:18: template field {1} is a received frame's: [connect] and [[every]] "
           "answer no frame";
    // An index takes exactly one number or field, and {text} is not among those allowed.
    QTest::newRow("text in an index")
        << QByteArray("[[rule]]\nreply = [{ index = \"{text}\" }]\n")
        << "rules.toml:2:20: an index is a number 0-65535 or one of {index}, {index+N}, {index-N}, "
           "{counter}, {opcode}, {command}, {1}-{9}, alone";
    QTest::newRow("hex with a field")
        << QByteArray("[[rule]]\nreply = [{ hex = \"00\", text = \"a\" }]\n")
        << "rules.toml:2:24: a hex frame is sent as it is: text cannot go with hex";
    // A separator may stand between bytes but not between the two digits of one, so "0 1" isn't
    // read as 01.
    QTest::newRow("hex odd digits")
        << QByteArray("[[rule]]\nreply = [{ hex = \"0 1\" }]\n")
        << "rules.toml:2:18: hex must be pairs of hex digits (spaces and ':' between bytes)";
    QTest::newRow("hex empty") << QByteArray("[[rule]]\nreply = [{ hex = \"\" }]\n")
                               << "rules.toml:2:18: hex holds 0 bytes: a frame is 1-65507";
    QTest::newRow("delay too long")
        << QByteArray("[[rule]]\nreply = [{ delay_ms = 3600001 }]\n")
        << "rules.toml:2:23: delay_ms 3600001 is out of range 0-3600000";
    // A missing key has no position of its own, so the header's is given.
    QTest::newRow("every without ms")
        << QByteArray("\n[[every]]\nframe = {}\n")
        << "rules.toml:2:1: [[every]] needs ms, its period in milliseconds";
    // A period must be at least 1 ms, unlike delay_ms, whose range starts at 0.
    QTest::newRow("every ms zero") << QByteArray("[[every]]\nms = 0\nframe = {}\n")
                                   << "rules.toml:2:6: ms 0 is out of range 1-3600000";
    QTest::newRow("rule not a table array")
        << QByteArray("rule = 3\n") << "rules.toml:1:8: rule must be [[rule]] tables";
    // The first error in the file, whatever the order the keys are checked in
    // (opcode before command, every `next` once all rules are read).
    QTest::newRow("first in file order") << QByteArray("[[rule]]\ncommand = 300\nopcode = 300\n")
                                         << "rules.toml:2:11: command 300 is out of range 0-255";
    QTest::newRow("first across rules") << QByteArray("[[rule]]\nnext = \"x\"\n[[rule]]\nbad = 1\n")
                                        << "rules.toml:2:8: unknown state \"x\" in next: no "
                                           "[[rule]] or [[every]] has state = \"x\"";
}

void TestRules::badFiles() {
    QFETCH(QByteArray, toml);
    QFETCH(QString, message);
    // The whole message is compared, so a change of wording or column in the parser must be made
    // in the table as well.
    QCOMPARE(ErrorOf(toml), message);
}

void TestRules::unreadableFile() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // The directory is newly made and empty, so the name can't exist.
    const std::string missing = (dir.path() + "/none.toml").toStdString();
    try {
        LoadRules(missing);
        // Reached only when nothing was thrown; QFAIL then ends the test.
        QFAIL("a missing file was loaded");
    } catch (const RulesError& error) {
        QCOMPARE(QString::fromUtf8(error.what()),
                 QString::fromStdString(missing + ": cannot read it: No such file or directory"));
        QCOMPARE(error.Line(), 0);
    }
    // A file that is there is read and named in its messages.
    const std::string bad = (dir.path() + "/bad.toml").toStdString();
    QFile file(QString::fromStdString(bad));
    QVERIFY(file.open(QIODevice::WriteOnly));
    // The blank second line puts the bad value at 3:10, which shows that lines are counted from
    // the file's start.
    file.write("[[rule]]\n\nopcode = -1\n");
    // Closing writes out what QFile still buffers. Without it LoadRules could find an empty file,
    // which is valid, and the test would fail for the wrong reason.
    file.close();
    try {
        LoadRules(bad);
        QFAIL("a bad file was loaded");
    } catch (const RulesError& error) {
        QCOMPARE(QString::fromUtf8(error.what()),
                 QString::fromStdString(bad + ":3:10: opcode -1 is out of range 0-255"));
        QCOMPARE(error.Column(), 10);
    }
}

void TestRules::emptyFiles_data() {
    QTest::addColumn<QByteArray>("toml");
    QTest::newRow("nothing") << QByteArray();
    // An empty array is allowed, while a value of another type, as in `rule = 3`, is refused.
    QTest::newRow("empty arrays") << QByteArray("rule = []\nevery = []\n");
    QTest::newRow("empty connect") << QByteArray("[connect]\n");
}

// A file with no rule is a device that answers nothing.
void TestRules::emptyFiles() {
    QFETCH(QByteArray, toml);
    Responder device(Parsed(toml));
    QVERIFY(!Fire(device, Received("any")).Matched());
    QVERIFY(device.OnConnect(Now).empty());
    // "start" is in the set even when no rule names it, because a Responder begins there. The
    // comparator is spelled out so that both sides of QCOMPARE have the same type.
    QCOMPARE(device.Rules().states, (std::set<std::string, std::less<>>{"start"}));
}

// Rows give the file loaded while the device is in "ready", the state expected right after it, and
// the answer to the next frame, empty for none.
void TestRules::reloadKeepsStates_data() {
    QTest::addColumn<QByteArray>("reloaded");
    QTest::addColumn<QString>("state");
    QTest::addColumn<QByteArray>("answer");

    QTest::newRow("state still named")
        << QByteArray("[[rule]]\nstate = \"ready\"\nreply = [{ text = \"new ready\" }]\n")
        << "ready" << QByteArray("new ready");
    // No rule has "ready" as its state here, only a `next` and a timer, and that is enough to keep
    // it. The timer is needed for the file to parse at all. Rule 1 then matches any frame and
    // sends nothing.
    QTest::newRow("state named by a next only")
        << QByteArray("[[rule]]\nnext = \"ready\"\n[[every]]\nms = 9\nstate = \"ready\"\nframe = "
                      "{}\n[[rule]]\nstate = \"start\"\nreply = [{ text = \"start\" }]\n")
        << "ready" << QByteArray();
    // The new file doesn't know "ready", so the device falls back to "start" and goes on from
    // there.
    QTest::newRow("state gone")
        << QByteArray("[[rule]]\nstate = \"start\"\nreply = [{ text = \"new start\" }]\n")
        << "start" << QByteArray("new start");
}

void TestRules::reloadKeepsStates() {
    QFETCH(QByteArray, reloaded);
    QFETCH(QString, state);
    QFETCH(QByteArray, answer);
    Responder device(Parsed("[[rule]]\ntext = \"GOGO\"\nnext = \"ready\"\nreply = [{}]\n"
                            "[[rule]]\nstate = \"ready\"\nreply = [{ text = \"old\" }]\n"));
    // Moves the device to "ready" and sends one frame, which is the 1 that the counter must still
    // show after the reload.
    Fire(device, Received("GOGO"));
    QCOMPARE(device.State(), std::string("ready"));
    device.Adopt(Parsed(reloaded));
    QCOMPARE(QString::fromStdString(device.State()), state);
    // The counter goes on across the reload.
    QCOMPARE(device.Counter(), 1u);
    const Decision decision = Fire(device, Received("x"));
    // OnlyText can't be used for no frames: it would return "<0 frames>" and not an empty text.
    if (answer.isEmpty())
        QVERIFY(decision.frames.empty());
    else
        QCOMPARE(OnlyText(decision), answer);
}

void TestRules::countsAndDescription() {
    // The raw string needs its own delimiter, since the regex holds `)"`, which would end a plain
    // one. Inside the TOML literal string, \t stays a backslash and a t, which the regex reads as
    // a tab.
    const auto rules = Parsed(R"toml([connect]
reply = [{ text = "hi", delay_ms = 20 }]

[[rule]]
state = "start"
opcode = 1
index = [2, 3]
regex = '^(a)"\t'
reply = [{ index = "{index+1}", text = "x{1}" }, { hex = "0a0b" }]
next = "on"
action = "close"

[[rule]]
state = "on"
action = "ignore"

[[every]]
ms = 1000
state = "on"
frame = { command = 7 }
)toml");
    // The description goes by kind and not by place: rules first, then connect and the timers,
    // each with its line in the file. States come out sorted, as they are kept in a std::set.
    // Left-out fields show their defaults, and quotes and backslashes in a regex are escaped.
    QCOMPARE(QString::fromStdString(DescribeRules(*rules)),
             QStringLiteral(
                 "rules.toml: 2 rules, 1 connect frame, 1 timer\n"
                 "states: \"on\" \"start\"\n"
                 "rule 1 (line 4): when state \"start\", opcode 1, index 2-3, text matches regex "
                 "\"^(a)\\\"\\\\t\" (1 capture)\n"
                 "  reply 1 (line 9): opcode 2, command 3, index {index+1}, text \"x{1}\"\n"
                 "  reply 2 (line 9): hex 0a 0b (2 bytes, sent as they are)\n"
                 "  next state \"on\"\n"
                 "  then close the connection\n"
                 "rule 2 (line 13): when state \"on\"\n"
                 "  ignore: no reply, no further rule\n"
                 "connect (line 1): on opening\n"
                 "  send 1 (line 2): after 20 ms, opcode 2, command 3, index {index}, text \"hi\"\n"
                 "every 1000 ms (line 17), in state \"on\": opcode 2, command 7, index {index}, "
                 "text \"\"\n"));

    RuleCounts counts(*rules);
    Responder device(rules);
    // Rule 1 wants opcode 1 and this frame has 2, and rule 2 waits for "on", so it counts as
    // unmatched.
    counts.Count(Fire(device, Received("x")));
    // Meets all of rule 1: state "start", opcode 1, an Index within 2-3, and a text with a real
    // tab. It moves the device to "on", where rule 2 takes the next two frames whatever they hold.
    counts.Count(Fire(device, Received("a\"\t", 2, 1)));
    counts.Count(Fire(device, Received("y")));
    counts.Count(Fire(device, Received("z")));
    // Count sees only decisions, so whoever drops a reply adds to this number directly.
    counts.dropped += 1;
    QCOMPARE(QString::fromStdString(FormatCounts(*rules, counts)),
             QStringLiteral("rule 1 (line 4): 1\nrule 2 (line 13): 2\nunmatched: 1\n"
                            "replies dropped: 1\n"));
    // The counts per rule start again at 0, one for each rule of the new file, as the old numbers
    // would belong to other rules. The unmatched total is kept.
    counts.Adopt(*Parsed("[[rule]]\n"));
    QCOMPARE(counts.fired, std::vector<std::uint64_t>{0});
    QCOMPARE(counts.unmatched, 1u);
}

void TestRules::examples_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<QByteArrayList>("received");
    QTest::addColumn<QByteArrayList>("answers");

    // Each frame is sent with Index 7; each answer lists the texts sent back,
    // "|"-separated, with "#N" for a frame's Index where it matters, then the
    // action when there is one.
    QTest::newRow("echo") << "echo.toml" << QByteArrayList{"hello", "x"}
                          << QByteArrayList{"hello#8", "x23#8"};
    // "GET t" is asked both during and after the login and gets different answers, so the row
    // checks that LOGOUT really takes effect. "!ignore" alone means no frame at all.
    QTest::newRow("login")
        << "login.toml"
        << QByteArrayList{"GET a", "LOGIN alice", "GET t", "noise", "LOGOUT", "GET t"}
        << QByteArrayList{"LOG IN FIRST (7)", "WELCOME alice", "t = 42 at 2027-01-05T04:55:03.123Z",
                          "!ignore",          "BYE",           "LOG IN FIRST (7)"};
    // The empty answers to "a" and "b" lead up to the third frame after COUNT, which brings a
    // reply and a reset. An empty answer says only that there was no frame and no action, not
    // whether a rule matched.
    QTest::newRow("misbehave")
        << "misbehave.toml" << QByteArrayList{"SLOW", "ODD one", "COUNT", "a", "b", "c", "d"}
        << QByteArrayList{
               "late|later still", "odd ODD one#64543", "counting", "", "", "enough!reset", ""};
}

void TestRules::examples() {
    QFETCH(QString, file);
    QFETCH(QByteArrayList, received);
    QFETCH(QByteArrayList, answers);
    // The examples are read from the source tree, so the shipped files themselves are tested, and
    // an edit to one may need a change in the table. WIRELET_SOURCE_DIR must be a string literal,
    // set by the build.
    const auto rules = std::make_shared<const RuleSet>(LoadRules(
        (QStringLiteral(WIRELET_SOURCE_DIR) + "/tools/peer/examples/" + file).toStdString()));
    // One device for the whole row, so states carry over from frame to frame as on one connection.
    Responder device(rules);
    // The same position is used in both lists, so a row needs as many answers as received frames.
    for (qsizetype i = 0; i < received.size(); ++i) {
        const Decision decision = Fire(device, Received(received[i]));
        QByteArrayList texts;
        for (const OutFrame& out : decision.frames) {
            QByteArray text = SentText(out);
            // The Index is added only if the expected answer mentions one, and then to each frame
            // of that answer.
            if (answers[i].contains('#'))
                text += "#" + QByteArray::number(Sent(out).Index);
            texts << text;
        }
        // Indexed by the value of Action, so the names must stay in the order of its enumerators.
        // A new action needs its name here, or the lookup would run past the end.
        static const char* const actionNames[] = {"", "!close", "!reset", "!ignore"};
        QCOMPARE(texts.join('|') + actionNames[int(decision.action)], answers[i]);
    }
}

// Makes a main with a QCoreApplication, so the tests run without a display. The .moc file is
// included below because a class with Q_OBJECT is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestRules)
#include "tst_rules.moc"
