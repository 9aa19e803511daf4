#pragma once
// The bottom bar: three panels of plain text with a lowered bevel. Panel 0 is
// 380 wide, panel 1 the next 150, the last reaches the right edge. No size grip.
// A QStatusBar, so that assistive technology announces it as a status bar; the
// panels are its own labels at fixed places, not items of its layout (which
// would size them by their texts).

#include <QStatusBar>

#include <array>

class QLabel;

namespace wirelet {

class StatusBar : public QStatusBar {
    Q_OBJECT

public:
    static constexpr int PanelCount = 3;
    // What the link writes where.
    static constexpr int OutcomePanel = 0;     // Connect/Disconnect outcome, received-from text
    static constexpr int ConnectionsPanel = 2; // a TCP server's connection count
    explicit StatusBar(QWidget* parent = nullptr);

    void SetPanelText(int panel, const QString& text);
    QString PanelText(int panel) const;
    QLabel* Panel(int panel) const { return panels_.at(static_cast<std::size_t>(panel)); }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    std::array<QLabel*, PanelCount> panels_{};
};

} // namespace wirelet
