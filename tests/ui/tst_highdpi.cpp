// The window at a device pixel ratio of 2 (QT_SCALE_FACTOR=2, set for this
// test by CTest): a scalable face in place of the bitmap one, in which every
// header word still ends before the box it names and no caption is wider than
// its control.

#include "ui/Dialogs.h"
#include "ui/FormWirelet.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QLabel>
#include <QRadioButton>
#include <QStyle>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

class TestHighDpi : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void scalableFace();
    void headerWordsBeforeTheirBoxes_data();
    void headerWordsBeforeTheirBoxes();
    void captionsFitTheirControls();

private:
    std::unique_ptr<QTemporaryDir> dir_;
    std::unique_ptr<wirelet::TFormWirelet> form_;
};

void TestHighDpi::initTestCase() {
    QCOMPARE(qGuiApp->devicePixelRatio(), 2.0);
}

void TestHighDpi::init() {
    wirelet::SetDialogHook([](const wirelet::DialogRecord&) {});
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
    form_ = std::make_unique<wirelet::TFormWirelet>(dir_->path().toStdString() + "/");
}

void TestHighDpi::cleanup() {
    form_.reset();
    dir_.reset();
    wirelet::SetDialogHook({});
}

void TestHighDpi::scalableFace() {
    const QFontInfo face(form_->font());
    QVERIFY2(QFontDatabase::isSmoothlyScalable(face.family()), qPrintable(face.family()));
    QCOMPARE(face.family(), QString("Liberation Sans"));
    QCOMPARE(face.pixelSize(), 11); // the layout's size, in device-independent pixels
    QCOMPARE(form_->Label3->font(), form_->font());
}

void TestHighDpi::headerWordsBeforeTheirBoxes_data() {
    QTest::addColumn<QString>("word");
    QTest::addColumn<QString>("box");
    QTest::newRow("Opeate") << "Opeate"
                            << "STOpCode";
    QTest::newRow("Packet") << "Packet"
                            << "STIndex";
    QTest::newRow("Command") << "Command"
                             << "STCommand";
}

void TestHighDpi::headerWordsBeforeTheirBoxes() {
    QFETCH(QString, word);
    QFETCH(QString, box);
    const QLabel* header = form_->Label3;
    const QString line = header->text();
    const int at = int(line.indexOf(word));
    QVERIFY(at >= 0);
    const QFontMetrics metrics(header->font());
    const int left = header->x() + header->contentsRect().left();
    const int end = left + metrics.horizontalAdvance(line.left(at + word.size()));
    const QWidget* named = form_->findChild<QWidget*>(box);
    QVERIFY(named);
    QVERIFY2(
        end <= named->x(),
        qPrintable(
            QString("%1 ends at %2, %3 starts at %4").arg(word).arg(end).arg(box).arg(named->x())));
    // The word begins after the box before it, if any.
    const int begin = left + metrics.horizontalAdvance(line.left(at));
    for (const char* other : {"STOpCode", "STIndex"}) {
        const QWidget* before = form_->findChild<QWidget*>(other);
        if (before->x() < named->x() && before != named)
            QVERIFY2(begin >= before->geometry().right(), qPrintable(word));
    }
}

void TestHighDpi::captionsFitTheirControls() {
    // A label's or a button's caption against its width; a check box's or a
    // radio button's with its indicator and the gap beside it.
    for (QLabel* label : form_->findChildren<QLabel*>()) {
        if (label->text().isEmpty())
            continue;
        const int width = QFontMetrics(label->font()).horizontalAdvance(label->text());
        QVERIFY2(width <= label->contentsRect().width(),
                 qPrintable(label->objectName() + ": " + QString::number(width)));
    }
    for (QAbstractButton* button : form_->findChildren<QAbstractButton*>()) {
        int room = button->width();
        QStyle* style = button->style();
        if (qobject_cast<QCheckBox*>(button))
            room -= style->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, button) +
                    style->pixelMetric(QStyle::PM_CheckBoxLabelSpacing, nullptr, button);
        else if (qobject_cast<QRadioButton*>(button))
            room -= style->pixelMetric(QStyle::PM_ExclusiveIndicatorWidth, nullptr, button) +
                    style->pixelMetric(QStyle::PM_RadioButtonLabelSpacing, nullptr, button);
        const int width = QFontMetrics(button->font()).horizontalAdvance(button->text());
        QVERIFY2(width <= room, qPrintable(button->objectName() + ": " + QString::number(width) +
                                           " in " + QString::number(room)));
    }
}

QTEST_MAIN(TestHighDpi)
#include "tst_highdpi.moc"
