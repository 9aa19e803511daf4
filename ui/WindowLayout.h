#pragma once
// The main window's layout as data: every control with its kind, parent, place,
// size, caption and start state, in creation order. The window is built from
// this table and from nothing else.

#include <array>
#include <cstddef>
#include <string_view>

namespace wirelet::layout {

enum class Kind {
    Label,      // text, left and top aligned, fixed size
    Bevel,      // a lowered box: a sunken line
    Button,     // push button, never a default or cancel button
    Memo,       // the read-only receive log
    Edit,       // one-line edit
    StaticText, // centred text in a sunken box
    GroupBox,   // frame without a title
    Panel,      // invisible container
    CheckBox,
    RadioButton, // exclusive among the radio buttons of the same parent
    StatusBar,
    ComboBox, // drop-down list with a text field the operator cannot type into
};

inline constexpr int NoTab = -1;

struct Control {
    std::string_view name;
    Kind kind;
    std::string_view parent; // empty: the window itself
    int left, top, width, height;
    std::string_view text;
    bool enabled;
    // Place in the parent's tab order; NoTab for a control that never takes
    // the keyboard focus. Containers order their children by their own place.
    int tab;
};

struct Window {
    std::string_view caption;
    int left, top;
    int clientWidth, clientHeight;
    // The window font's character height; the header line's runs of spaces
    // rely on it to put each word before its box.
    int fontPixelSize;
};

inline constexpr Window MainWindow{"TCP/UDP?据通?", 180, 100, 664, 258, 11};

inline constexpr std::string_view HeaderLine =
    "Opeate                                Packet                                      "
    "            Command";

inline constexpr std::array<int, 2> StatusPanelWidths = {380, 150}; // the last fills the rest
inline constexpr int ComboVisibleItems = 8;

// Every control, in creation order, one row each: name, kind, parent (empty:
// the window itself), left, top, width, height, caption, enabled, tab place.
// This list is the only place a control is written: the table below and the
// form's members and their binding (ui/FormWirelet.h, ui/FormLayout.cpp) are
// made from it, so a row deleted takes its member with it.
#define WIRELET_LAYOUT_CONTROLS(X)                                                                 \
    X(Label2, Label, "", 17, 170, 59, 17, "Receive", true, NoTab)                                  \
    X(Label3, Label, "", 80, 146, 417, 13, HeaderLine, true, NoTab)                                \
    X(Bevel2, Bevel, "", -8, 134, 670, 2, "", true, NoTab)                                         \
    X(Label6, Label, "", 5, 80, 73, 13, "Server", true, NoTab)                                     \
    X(Label7, Label, "", 18, 112, 57, 13, "Content", true, NoTab)                                  \
    X(BtnSend, Button, "", 583, 79, 65, 25, "Send", false, 0)                                      \
    X(MemoReceive, Memo, "", 80, 170, 569, 64, "", true, 1)                                        \
    X(EditSend, Edit, "", 80, 108, 569, 21, "", true, 2)                                           \
    X(STOpCode, StaticText, "", 128, 146, 41, 17, "", true, NoTab)                                 \
    X(STIndex, StaticText, "", 280, 146, 81, 17, "", true, NoTab)                                  \
    X(STCommand, StaticText, "", 472, 146, 41, 17, "", true, NoTab)                                \
    X(GroupBox1, GroupBox, "", 0, 0, 161, 73, "", true, 6)                                         \
    X(PanelLocal, Panel, "GroupBox1", 3, 8, 154, 62, "", true, 0)                                  \
    X(Label1, Label, "PanelLocal", 2, 12, 73, 13, "Local Port", true, NoTab)                       \
    X(ChkBind, CheckBox, "PanelLocal", 77, 40, 49, 17, "Bind", true, 0)                            \
    X(EditHostPort, Edit, "PanelLocal", 77, 7, 49, 21, "", true, 1)                                \
    X(GroupBox2, GroupBox, "", 160, 0, 209, 73, "", true, 7)                                       \
    X(PanelDest, Panel, "GroupBox2", 8, 8, 193, 60, "", true, 0)                                   \
    X(Label4, Label, "PanelDest", 6, 12, 65, 17, "Dest IP", true, NoTab)                           \
    X(Label5, Label, "PanelDest", 8, 41, 73, 17, "Dest Port", true, NoTab)                         \
    X(EditRemoteHost, Edit, "PanelDest", 80, 6, 89, 21, "", true, 0)                               \
    X(EditRemotePort, Edit, "PanelDest", 80, 37, 49, 21, "", true, 1)                              \
    X(GroupBox3, GroupBox, "", 368, 0, 201, 73, "", true, 8)                                       \
    X(Bevel1, Bevel, "GroupBox3", 100, 6, 2, 65, "", true, NoTab)                                  \
    X(RBTCP, RadioButton, "GroupBox3", 24, 16, 73, 17, "TCP", true, 0)                             \
    X(RBUDP, RadioButton, "GroupBox3", 24, 48, 73, 17, "UDP", true, 1)                             \
    X(Panel1, Panel, "GroupBox3", 112, 8, 81, 57, "", true, 2)                                     \
    X(RBClient, RadioButton, "Panel1", 9, 40, 57, 17, "Client", false, 0)                          \
    X(RBServer, RadioButton, "Panel1", 8, 8, 73, 17, "Server", false, 1)                           \
    X(GroupBox4, GroupBox, "", 568, 0, 93, 73, "", true, 9)                                        \
    X(BtnConnect, Button, "GroupBox4", 15, 10, 66, 22, "Connect", true, 0)                         \
    X(BtnClose, Button, "GroupBox4", 15, 42, 66, 22, "DisConnect", false, 1)                       \
    X(StatusBar1, StatusBar, "", 0, 235, 664, 23, "", true, NoTab)                                 \
    X(CmbSendTo, ComboBox, "", 80, 78, 369, 21, "", true, 11)

#define WIRELET_LAYOUT_ROW(name, kind, ...) {#name, Kind::kind, __VA_ARGS__},
inline constexpr auto Controls =
    std::to_array<Control>({WIRELET_LAYOUT_CONTROLS(WIRELET_LAYOUT_ROW)});
#undef WIRELET_LAYOUT_ROW

// The controls that show no caption of their own, each with the label that
// names it in the window. Assistive technology announces such a control by
// its label's text; every other control is announced by the text it shows.
struct LabelledControl {
    std::string_view control;
    std::string_view label;
};

inline constexpr std::array<LabelledControl, 6> LabelledControls{{
    {"CmbSendTo", "Label6"},
    {"EditSend", "Label7"},
    {"MemoReceive", "Label2"},
    {"EditHostPort", "Label1"},
    {"EditRemoteHost", "Label4"},
    {"EditRemotePort", "Label5"},
}};

// The row of a control in Controls; Controls.size() when there is none.
constexpr std::size_t RowOf(std::string_view name) {
    for (std::size_t i = 0; i < Controls.size(); ++i)
        if (Controls[i].name == name)
            return i;
    return Controls.size();
}

static_assert(
    [] {
        for (std::size_t i = 0; i < Controls.size(); ++i) {
            if (Controls[i].name.empty() || RowOf(Controls[i].name) != i)
                return false;
        }
        return true;
    }(),
    "every control has a name of its own");

static_assert(
    [] {
        for (std::size_t i = 0; i < Controls.size(); ++i) {
            const std::string_view parent = Controls[i].parent;
            if (parent.empty())
                continue;
            const std::size_t row = RowOf(parent);
            if (row >= i ||
                (Controls[row].kind != Kind::GroupBox && Controls[row].kind != Kind::Panel))
                return false;
        }
        return true;
    }(),
    "each parent is a group box or a panel created before its children");

static_assert(
    [] {
        for (const auto& [control, label] : LabelledControls) {
            const std::size_t named = RowOf(control);
            const std::size_t naming = RowOf(label);
            if (named == Controls.size() || naming == Controls.size() ||
                Controls[naming].kind != Kind::Label ||
                Controls[named].parent != Controls[naming].parent)
                return false;
        }
        return true;
    }(),
    "each labelled control is named by a label of the same parent");

// What assistive technology gives as a control's description: a short
// sentence telling a user what the control is for. Labels, bevels and the
// invisible panels have none: a label's text says it all, and the others are
// only there to place controls.
struct Description {
    std::string_view control;
    std::string_view text;
};

inline constexpr std::array<Description, 22> Descriptions{{
    {"BtnSend", "Sends the text of Content as one frame"},
    {"MemoReceive", "The text of each frame received, one line each"},
    {"EditSend", "The text the next frame carries"},
    {"STOpCode", "Operation code of the last frame received"},
    {"STIndex", "Index of the last frame received"},
    {"STCommand", "Command of the last frame received"},
    {"GroupBox1", "The local end of the link"},
    {"ChkBind", "Binds the local port for UDP"},
    {"EditHostPort", "The port of this end of the link"},
    {"GroupBox2", "Where frames are sent"},
    {"EditRemoteHost", "The IPv4 address frames are sent to"},
    {"EditRemotePort", "The port frames are sent to"},
    {"GroupBox3", "TCP or UDP, and for TCP client or server"},
    {"RBTCP", "Use a TCP connection"},
    {"RBUDP", "Use UDP datagrams"},
    {"RBClient", "Connect to the destination as a TCP client"},
    {"RBServer", "Accept TCP connections on the local port"},
    {"GroupBox4", "Opening and closing the link"},
    {"BtnConnect", "Opens the link"},
    {"BtnClose", "Closes the link"},
    {"StatusBar1", "The outcome of Connect, the sender of the last frame and the number of "
                   "connections"},
    {"CmbSendTo", "The connection the next frame goes to"},
}};

// The description of a control; empty when it has none.
constexpr std::string_view DescriptionOf(std::string_view name) {
    for (const auto& [control, text] : Descriptions)
        if (control == name)
            return text;
    return {};
}

static_assert(
    [] {
        for (const auto& [control, text] : Descriptions) {
            const std::size_t row = RowOf(control);
            if (row == Controls.size() || text.empty() || Controls[row].kind == Kind::Label ||
                Controls[row].kind == Kind::Bevel)
                return false;
        }
        return true;
    }(),
    "each description belongs to a control that is neither a label nor a bevel");

} // namespace wirelet::layout
