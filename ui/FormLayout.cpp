// The form built from the layout table (WindowLayout.h): every control with its
// kind, parent, place, size, caption and start state, the window's font, the
// tab order, the accessible names the labels give their controls and the
// descriptions of what each control is for.

#include "ui/FormWirelet.h"

#include "ui/ReceiveLog.h"
#include "ui/StatusBar.h"
#include "ui/WindowLayout.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QFontDatabase>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>

#include <algorithm>
#include <map>
#include <stdexcept>
#include <vector>

namespace wirelet {

namespace {

// Debian's fonts-wine: a bitmap face with the 13 px cell of the 8pt original.
// Debian's fontconfig hides bitmap faces, so it is loaded by path.
constexpr const char* BitmapFontPath = "/usr/share/wine/fonts/ms_sans_serif.ttf";
constexpr const char* BitmapFontFamily = "MS Sans Serif";
constexpr const char* FallbackFamily = "Liberation Sans";
constexpr const char* CjkFamily = "WenQuanYi Micro Hei";

QString LatinFamily() {
    // Above a device pixel ratio of 1 the bitmap face is scaled as a bitmap and
    // its letters are drawn apart; the scalable fallback has nearly the same
    // metrics (the header words keep their places) and reads well there.
    if (qGuiApp->devicePixelRatio() > 1.0)
        return FallbackFamily;
    static const QString bitmap = [] {
        if (QFile::exists(BitmapFontPath)) {
            const int id = QFontDatabase::addApplicationFont(BitmapFontPath);
            const QStringList families = QFontDatabase::applicationFontFamilies(id);
            if (families.contains(BitmapFontFamily))
                return QString(BitmapFontFamily);
        }
        return QString(FallbackFamily);
    }();
    return bitmap;
}

QFont WindowFont() {
    const QString family = LatinFamily();
    QFont font;
    // The Chinese texts have no glyphs in either Latin face.
    font.setFamilies({family, CjkFamily});
    font.setPixelSize(layout::MainWindow.fontPixelSize);
    font.setWeight(QFont::Normal);
    font.setStyleHint(QFont::SansSerif);
    return font;
}

QString ToQString(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QWidget* CreateControl(const layout::Control& row, QWidget* parent) {
    using layout::Kind;
    const QString text = ToQString(row.text);
    switch (row.kind) {
    case Kind::Label: {
        auto* label = new QLabel(text, parent);
        label->setTextFormat(Qt::PlainText);
        label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        return label;
    }
    case Kind::Bevel: {
        auto* bevel = new QFrame(parent);
        bevel->setFrameStyle(QFrame::Panel | QFrame::Sunken);
        bevel->setLineWidth(1);
        return bevel;
    }
    case Kind::Button: {
        auto* button = new QPushButton(text, parent);
        button->setAutoDefault(false);
        button->setDefault(false);
        return button;
    }
    case Kind::Memo: {
        auto* memo = new ReceiveLog(parent);
        memo->setFocusPolicy(Qt::StrongFocus);
        return memo;
    }
    case Kind::Edit:
        return new QLineEdit(text, parent);
    case Kind::StaticText: {
        auto* box = new QLabel(text, parent);
        box->setTextFormat(Qt::PlainText);
        box->setAlignment(Qt::AlignCenter);
        box->setFrameStyle(QFrame::Panel | QFrame::Sunken);
        box->setLineWidth(1);
        return box;
    }
    case Kind::GroupBox: {
        auto* box = new QGroupBox(text, parent);
        box->setFocusPolicy(Qt::NoFocus);
        return box;
    }
    case Kind::Panel: {
        auto* panel = new QWidget(parent);
        panel->setFocusPolicy(Qt::NoFocus);
        return panel;
    }
    case Kind::CheckBox:
        return new QCheckBox(text, parent);
    case Kind::RadioButton:
        return new QRadioButton(text, parent); // its group: BuildLayout
    case Kind::StatusBar: {
        auto* bar = new StatusBar(parent);
        // The bar follows the system's font, not the window's.
        bar->setFont(QFontDatabase::systemFont(QFontDatabase::GeneralFont));
        return bar;
    }
    case Kind::ComboBox: {
        auto* combo = new QComboBox(parent);
        combo->setEditable(true);
        combo->setInsertPolicy(QComboBox::NoInsert);
        combo->setMaxVisibleItems(layout::ComboVisibleItems);
        combo->setEditText(text);
        return combo;
    }
    }
    throw std::logic_error("unknown control kind");
}

bool IsContainer(layout::Kind kind) {
    return kind == layout::Kind::GroupBox || kind == layout::Kind::Panel;
}

// The window-wide tab order: each parent's children by their places,
// containers standing for their children.
void AppendTabChain(std::string_view parent, std::vector<std::string_view>& chain) {
    std::vector<const layout::Control*> children;
    for (const auto& row : layout::Controls)
        if (row.parent == parent && row.tab != layout::NoTab)
            children.push_back(&row);
    std::stable_sort(children.begin(), children.end(),
                     [](const auto* a, const auto* b) { return a->tab < b->tab; });
    for (const auto* child : children) {
        if (IsContainer(child->kind))
            AppendTabChain(child->name, chain);
        else
            chain.push_back(child->name);
    }
}

template <typename T> void Bind(QWidget* window, T*& field, const char* name) {
    field = window->findChild<T*>(QString::fromLatin1(name));
    if (!field)
        qFatal("control %s missing from the layout", name);
}

} // namespace

void TFormWirelet::BuildLayout() {
    const auto& window = layout::MainWindow;
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);
    setWindowTitle(ToQString(window.caption));
    setFont(WindowFont());
    setFixedSize(window.clientWidth, window.clientHeight);
    move(window.left, window.top);

    std::map<std::string_view, QWidget*> created;
    // Radio buttons exclude each other within their parent only, one exclusive
    // group a parent. Qt's auto-exclusion would look for the checked sibling
    // among all descendants of the parent, so the role pair in Panel1 would join
    // the transport pair of GroupBox3 around it, and a click on a checked
    // button would uncheck it while the other pair has one checked.
    std::map<std::string_view, QButtonGroup*> radioGroups;
    for (const auto& row : layout::Controls) {
        QWidget* parentWidget = row.parent.empty() ? this : created.at(row.parent);
        QWidget* control = CreateControl(row, parentWidget);
        if (row.kind == layout::Kind::RadioButton) {
            QButtonGroup*& group = radioGroups[row.parent];
            if (!group) {
                group = new QButtonGroup(parentWidget);
                group->setExclusive(true);
            }
            group->addButton(static_cast<QRadioButton*>(control));
        }
        const QString name = ToQString(row.name);
        control->setObjectName(name);
        // Only a description is set here, never the accessible name: a name
        // set on a label or a button would hide the text it shows from
        // assistive technology.
        control->setAccessibleDescription(ToQString(layout::DescriptionOf(row.name)));
        control->setGeometry(row.left, row.top, row.width, row.height);
        // Fixed size, as the layout gives them: a new text in a label or a box
        // then asks the window for no new layout (Qt posts one per text set
        // into a widget whose size may change, under a flood once per frame).
        if (row.kind == layout::Kind::Label || row.kind == layout::Kind::StaticText)
            control->setFixedSize(row.width, row.height);
        control->setEnabled(row.enabled);
        if (row.tab == layout::NoTab)
            control->setFocusPolicy(Qt::NoFocus);
        created.emplace(row.name, control);
    }

    // The label names its control both ways a screen reader looks: as the
    // control's accessible name and as a labelled-by relation (the only name
    // Qt gives a combo box on Linux, whose name there is its current text).
    for (const auto& [controlName, labelName] : layout::LabelledControls) {
        auto* label = static_cast<QLabel*>(created.at(labelName));
        QWidget* control = created.at(controlName);
        label->setBuddy(control);
        control->setAccessibleName(label->text());
    }

    std::vector<std::string_view> chain;
    AppendTabChain("", chain);
    for (std::size_t i = 1; i < chain.size(); ++i)
        setTabOrder(created.at(chain[i - 1]), created.at(chain[i]));

#define WIRELET_BIND_CONTROL(name, ...) Bind(this, name, #name);
    WIRELET_LAYOUT_CONTROLS(WIRELET_BIND_CONTROL)
#undef WIRELET_BIND_CONTROL

    // Characters typed into the target list never reach its text, whatever
    // delivers them: key presses go through CmbSendToKeyPress, input methods
    // are shut out, and dropped text is not taken.
    QLineEdit* targetEdit = CmbSendTo->lineEdit();
    for (QWidget* w : {static_cast<QWidget*>(CmbSendTo), static_cast<QWidget*>(targetEdit)}) {
        w->setAttribute(Qt::WA_InputMethodEnabled, false);
        w->installEventFilter(this);
    }
    targetEdit->setAcceptDrops(false);

    // A radio button is a tab stop only while it is checked, so Tab enters a
    // group at its checked button; a click still focuses any of them.
    for (QRadioButton* radio : {RBTCP, RBUDP, RBClient, RBServer}) {
        const auto follow = [radio](bool checked) {
            radio->setFocusPolicy(checked ? Qt::StrongFocus : Qt::ClickFocus);
        };
        follow(radio->isChecked());
        connect(radio, &QRadioButton::toggled, radio, follow);
    }

    // The first control of the tab order that can take the focus.
    MemoReceive->setFocus(Qt::OtherFocusReason);
}

} // namespace wirelet
