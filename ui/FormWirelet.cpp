#include "FormWirelet.h"

#include "Dialogs.h"
#include "IniFile.h"
#include "Link.h"
#include "PaintPacer.h"
#include "ReceiveLog.h"
#include "StatusBar.h"
#include "WindowLayout.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QEvent>
#include <QFile>
#include <QFontDatabase>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>

#include <algorithm>
#include <map>
#include <stdexcept>
#include <utility>
#include <vector>

namespace wirelet {

TFormWirelet* FormWirelet = nullptr;

namespace {

// Keys of the settings file, all in section SettingsSection.
constexpr const char* KeyLocalPort = "LocalPort";
constexpr const char* KeyBindStatus = "BindStatus";
constexpr const char* KeyRemotePort = "RemotePort";
constexpr const char* KeyRemoteHost = "RemoteHost";
constexpr const char* KeyTcpStatus = "TCPStatus";
constexpr const char* KeyServerStatus = "ServerStatus";

// Debian's fonts-wine: a bitmap face with the 13 px cell of the 8pt original.
// Debian's fontconfig hides bitmap faces, so it is loaded by path.
constexpr const char* BitmapFontPath = "/usr/share/wine/fonts/ms_sans_serif.ttf";
constexpr const char* BitmapFontFamily = "MS Sans Serif";
constexpr const char* FallbackFamily = "Liberation Sans";
constexpr const char* CjkFamily = "WenQuanYi Micro Hei";

QFont WindowFont() {
    static const QString family = [] {
        if (QFile::exists(BitmapFontPath)) {
            const int id = QFontDatabase::addApplicationFont(BitmapFontPath);
            const QStringList families = QFontDatabase::applicationFontFamilies(id);
            if (families.contains(BitmapFontFamily))
                return QString(BitmapFontFamily);
        }
        return QString(FallbackFamily);
    }();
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

std::string Narrow(const QString& text) {
    return text.toLocal8Bit().toStdString();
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
    case Kind::RadioButton: {
        auto* radio = new QRadioButton(text, parent);
        radio->setAutoExclusive(true);
        return radio;
    }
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

TFormWirelet::TFormWirelet(std::string appDir, QWidget* parent)
    : QWidget(parent), appDirOverride_(std::move(appDir)) {
    FormWirelet = this;
    BuildLayout();
    ConnectReactions();
    new PaintPacer(this, MemoReceive);
    FormCreate();
}

TFormWirelet::~TFormWirelet() {
    if (FormWirelet == this)
        FormWirelet = nullptr;
}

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
    for (const auto& row : layout::Controls) {
        QWidget* parentWidget = row.parent.empty() ? this : created.at(row.parent);
        QWidget* control = CreateControl(row, parentWidget);
        const QString name = ToQString(row.name);
        control->setObjectName(name);
        // The control's name goes into the description, never the accessible
        // name: a name set on a label or a button hides the text it shows
        // from assistive technology. Tools find each control by it.
        control->setAccessibleDescription(name);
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

    Bind(this, Label2, "Label2");
    Bind(this, Label3, "Label3");
    Bind(this, Bevel2, "Bevel2");
    Bind(this, Label6, "Label6");
    Bind(this, Label7, "Label7");
    Bind(this, BtnSend, "BtnSend");
    Bind(this, MemoReceive, "MemoReceive");
    Bind(this, EditSend, "EditSend");
    Bind(this, STOpCode, "STOpCode");
    Bind(this, STIndex, "STIndex");
    Bind(this, STCommand, "STCommand");
    Bind(this, GroupBox1, "GroupBox1");
    Bind(this, PanelLocal, "PanelLocal");
    Bind(this, Label1, "Label1");
    Bind(this, ChkBind, "ChkBind");
    Bind(this, EditHostPort, "EditHostPort");
    Bind(this, GroupBox2, "GroupBox2");
    Bind(this, PanelDest, "PanelDest");
    Bind(this, Label4, "Label4");
    Bind(this, Label5, "Label5");
    Bind(this, EditRemoteHost, "EditRemoteHost");
    Bind(this, EditRemotePort, "EditRemotePort");
    Bind(this, GroupBox3, "GroupBox3");
    Bind(this, Bevel1, "Bevel1");
    Bind(this, RBTCP, "RBTCP");
    Bind(this, RBUDP, "RBUDP");
    Bind(this, Panel1, "Panel1");
    Bind(this, RBClient, "RBClient");
    Bind(this, RBServer, "RBServer");
    Bind(this, GroupBox4, "GroupBox4");
    Bind(this, BtnConnect, "BtnConnect");
    Bind(this, BtnClose, "BtnClose");
    Bind(this, StatusBar1, "StatusBar1");
    Bind(this, CmbSendTo, "CmbSendTo");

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

void TFormWirelet::ConnectReactions() {
    connect(BtnConnect, &QPushButton::clicked, this,
            [this]() noexcept { RunShown(&TFormWirelet::BtnConnectClick); });
    connect(BtnClose, &QPushButton::clicked, this,
            [this]() noexcept { RunShown(&TFormWirelet::BtnCloseClick); });
    connect(BtnSend, &QPushButton::clicked, this,
            [this]() noexcept { RunShown(&TFormWirelet::BtnSendClick); });

    // A radio button reacts only when it becomes checked; the check box on
    // every change.
    const auto onChecked = [this](QRadioButton* radio, void (TFormWirelet::*reaction)()) {
        connect(radio, &QRadioButton::toggled, this, [this, reaction](bool checked) noexcept {
            if (checked)
                RunClick(reaction);
        });
    };
    onChecked(RBTCP, &TFormWirelet::RBTCPClick);
    onChecked(RBUDP, &TFormWirelet::RBUDPClick);
    onChecked(RBClient, &TFormWirelet::RBClientClick);
    onChecked(RBServer, &TFormWirelet::RBServerClick);
    connect(ChkBind, &QCheckBox::toggled, this,
            [this]() noexcept { RunClick(&TFormWirelet::ChkBindClick); });

    // A field's change reaction runs at every real change of its text; its
    // failure is shown and whatever changed the text goes on.
    const auto onChange = [this](QLineEdit* field, void (TFormWirelet::*reaction)()) {
        connect(field, &QLineEdit::textChanged, this,
                [this, reaction]() noexcept { RunShown(reaction); });
    };
    onChange(EditHostPort, &TFormWirelet::EditHostPortChange);
    onChange(EditRemoteHost, &TFormWirelet::EditRemoteHostChange);
    onChange(EditRemotePort, &TFormWirelet::EditRemotePortChange);
    // Window activation and closing arrive in event() and closeEvent().
}

void TFormWirelet::FormCreate() {
    FirstActivate = true;
    SlotUsed.fill(false);
    AppDir = appDirOverride_.empty() ? QCoreApplication::applicationDirPath().toStdString() + "/"
                                     : appDirOverride_;
}

std::string TFormWirelet::SettingsPath() const {
    return AppDir + SettingsFileName;
}

// --- Running reactions ------------------------------------------------------

void TFormWirelet::RunShown(void (TFormWirelet::*reaction)()) noexcept {
    try {
        (this->*reaction)();
    } catch (const std::exception& failure) {
        ShowException(failure);
    } catch (...) {
        ShowException(std::runtime_error("Unknown failure"));
    }
}

void TFormWirelet::RunClick(void (TFormWirelet::*reaction)()) noexcept {
    if (programSettingDepth_ == 0) {
        RunShown(reaction);
        return;
    }
    try {
        (this->*reaction)();
    } catch (...) {
        if (!pendingFailure_)
            pendingFailure_ = std::current_exception();
    }
}

void TFormWirelet::SetChecked(QAbstractButton* control, bool checked) {
    ++programSettingDepth_;
    control->setChecked(checked); // the reaction's slot never throws
    --programSettingDepth_;
    if (pendingFailure_)
        std::rethrow_exception(std::exchange(pendingFailure_, nullptr));
}

void TFormWirelet::SetText(QLineEdit* field, const std::string& narrowText) {
    field->setText(
        QString::fromLocal8Bit(narrowText.data(), static_cast<qsizetype>(narrowText.size())));
}

void TFormWirelet::WriteFlag(const char* key, bool value) {
    WriteSettingBool(SettingsPath(), SettingsSection, key, value);
    emit SettingWritten(QString::fromLatin1(key),
                        value ? QStringLiteral("1") : QStringLiteral("0"));
}

void TFormWirelet::WriteText(const char* key, const QLineEdit* field) {
    const QString text = field->text();
    WriteSettingString(SettingsPath(), SettingsSection, key, Narrow(text));
    emit SettingWritten(QString::fromLatin1(key), text);
}

// --- Mode controls ------------------------------------------------------------

void TFormWirelet::RBTCPClick() {
    WriteFlag(KeyTcpStatus, true);
    RBServer->setEnabled(true);
    RBClient->setEnabled(true);
    if (RBServer->isChecked()) {
        PanelDest->hide();
        CmbSendTo->setEnabled(true);
    } else {
        PanelDest->show();
        PanelLocal->hide();
    }
    ChkBind->setEnabled(false);
    IsTcp = true;
}

void TFormWirelet::RBUDPClick() {
    WriteFlag(KeyTcpStatus, false);
    RBServer->setEnabled(false);
    RBClient->setEnabled(false);
    PanelDest->show();
    IsTcp = false;
    ChkBind->setEnabled(true);
    CmbSendTo->setEnabled(false);
    PanelLocal->show();
}

void TFormWirelet::RBClientClick() {
    WriteFlag(KeyServerStatus, false);
    IsServer = false;
    PanelDest->show();
    CmbSendTo->setEnabled(false);
    PanelLocal->setVisible(!IsTcp);
}

void TFormWirelet::RBServerClick() {
    WriteFlag(KeyServerStatus, true);
    IsServer = true;
    if (IsTcp) {
        PanelDest->hide();
        CmbSendTo->setEnabled(true);
        ChkBind->setEnabled(false);
        SetChecked(ChkBind, true); // runs ChkBindClick when the box changes
    } else {
        ChkBind->setEnabled(true);
    }
    PanelLocal->show();
}

void TFormWirelet::ChkBindClick() {
    const bool checked = ChkBind->isChecked();
    WriteFlag(KeyBindStatus, checked);
    IsBind = checked;
}

// --- Settings -------------------------------------------------------------------

void TFormWirelet::FormActivate() {
    if (!FirstActivate)
        return;
    FirstActivate = false; // a load that ends early is not tried again
    LoadSettings();
}

void TFormWirelet::LoadSettings() {
    // Each key is read just before its control is set: the reactions that a
    // step sets off write the same file before the next read.
    const std::string path = SettingsPath();
    SetText(EditHostPort, ReadSettingString(path, SettingsSection, KeyLocalPort));
    SetChecked(ChkBind, ReadSettingBool(path, SettingsSection, KeyBindStatus));
    SetText(EditRemotePort, ReadSettingString(path, SettingsSection, KeyRemotePort));
    SetText(EditRemoteHost, ReadSettingString(path, SettingsSection, KeyRemoteHost));
    SetChecked(RBTCP, ReadSettingBool(path, SettingsSection, KeyTcpStatus));
    SetChecked(RBUDP, !RBTCP->isChecked());
    SetChecked(RBServer, ReadSettingBool(path, SettingsSection, KeyServerStatus));
    SetChecked(RBClient, !RBServer->isChecked());
}

void TFormWirelet::EditHostPortChange() {
    WriteText(KeyLocalPort, EditHostPort);
}
void TFormWirelet::EditRemoteHostChange() {
    WriteText(KeyRemoteHost, EditRemoteHost);
}
void TFormWirelet::EditRemotePortChange() {
    WriteText(KeyRemotePort, EditRemotePort);
}

// --- Target list ------------------------------------------------------------------

void TFormWirelet::CmbSendToKeyPress(char& key) {
    key = 0;
}

void TFormWirelet::TargetListAdd(const QString& itemText) {
    // QComboBox makes the first item added to an empty list current and shows
    // its text; the list's text stays as it was until the operator picks.
    const int current = CmbSendTo->currentIndex();
    const QString shown = CmbSendTo->currentText();
    CmbSendTo->addItem(itemText);
    if (CmbSendTo->currentIndex() != current)
        CmbSendTo->setCurrentIndex(current);
    if (CmbSendTo->currentText() != shown)
        CmbSendTo->setEditText(shown);
}

bool TFormWirelet::TargetListDeleteFirst(const QString& itemText) {
    for (int i = 0; i < CmbSendTo->count(); ++i) {
        if (CmbSendTo->itemText(i) != itemText)
            continue;
        // Removing the current item makes the next one current and rewrites the
        // text; here the deleted item's text stays shown, no item picked.
        const bool wasCurrent = i == CmbSendTo->currentIndex();
        const QString shown = CmbSendTo->currentText();
        CmbSendTo->removeItem(i);
        if (wasCurrent)
            CmbSendTo->setCurrentIndex(-1);
        if (CmbSendTo->currentText() != shown)
            CmbSendTo->setEditText(shown);
        return true;
    }
    return false;
}

void TFormWirelet::TargetListClear() {
    CmbSendTo->clear();
    CmbSendTo->clearEditText();
}

QString TFormWirelet::TargetListText() const {
    return CmbSendTo->currentText();
}

// --- Events -------------------------------------------------------------------------

bool TFormWirelet::event(QEvent* event) {
    if (event->type() == QEvent::WindowActivate)
        RunShown(&TFormWirelet::FormActivate);
    return QWidget::event(event);
}

void TFormWirelet::closeEvent(QCloseEvent* event) {
    RunShown(&TFormWirelet::FormClose);
    event->accept();
}

// Installed on the target list and its text field only.
bool TFormWirelet::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::InputMethod)
        return true;
    if (event->type() == QEvent::KeyPress) {
        const auto* keyEvent = static_cast<QKeyEvent*>(event);
        const bool navigation =
            keyEvent->key() == Qt::Key_Tab || keyEvent->key() == Qt::Key_Backtab;
        if (!navigation && !keyEvent->text().isEmpty()) {
            // The reaction sees one character; any non-zero stand-in will do
            // for text beyond Latin-1, as the reaction only ever clears it.
            const QChar first = keyEvent->text().front();
            char key = first.unicode() < 0x100 ? static_cast<char>(first.unicode()) : '?';
            if (key == 0)
                key = '?';
            CmbSendToKeyPress(key);
            if (key == 0)
                return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace wirelet
