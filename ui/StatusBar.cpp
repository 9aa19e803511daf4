#include "ui/StatusBar.h"

#include <QLabel>

namespace wirelet {

namespace {
constexpr std::array<int, StatusBar::PanelCount - 1> FixedPanelWidths = {380, 150};
constexpr int PanelGap = 2; // room between two panels' bevels
} // namespace

StatusBar::StatusBar(QWidget* parent) : QStatusBar(parent) {
    setSizeGripEnabled(false); // the window is not resizable
    for (auto& panel : panels_) {
        panel = new QLabel(this);
        panel->setFrameShape(QFrame::Panel);
        panel->setFrameShadow(QFrame::Sunken);
        panel->setTextFormat(Qt::PlainText);
        // A panel shows as much of its text as fits; a long text must not widen it.
        panel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
        panel->setIndent(2);
    }
}

void StatusBar::SetPanelText(int panel, const QString& text) {
    QLabel* label = Panel(panel);
    if (label->text() != text)
        label->setText(text);
}

QString StatusBar::PanelText(int panel) const {
    return Panel(panel)->text();
}

void StatusBar::resizeEvent(QResizeEvent* event) {
    QStatusBar::resizeEvent(event);
    int left = 0;
    const int top = PanelGap;
    const int h = height() - PanelGap;
    for (std::size_t i = 0; i < panels_.size(); ++i) {
        const bool last = i + 1 == panels_.size();
        const int w = last ? width() - left : FixedPanelWidths[i];
        // Fixed size: a new text asks the bar for no new layout.
        panels_[i]->setFixedSize(last ? w : w - PanelGap, h);
        panels_[i]->move(left, top);
        left += w;
    }
}

} // namespace wirelet
