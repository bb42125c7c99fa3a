// The full-screen calibration widget: two markers, two raw readings, four border options.
#ifndef ZELVO_CALIBRATOR_ZELVOCALIBX11_H
#define ZELVO_CALIBRATOR_ZELVOCALIBX11_H

#include <QCursor>
#include <QFont>
#include <QString>
#include <QWidget>
#include <vector>

class QKeyEvent;
class QMouseEvent;
class QPaintEvent;

// The states of a calibration, the values of cal_state.
enum {
    CAL_START = 0,       // start-up step pending, or the device's test-open failed
    CAL_POINT1 = 1,      // first marker shown, first reading awaited
    CAL_POINT2 = 2,      // second marker shown, second reading awaited
    CAL_RESULT = 3,      // borders computed, result file written (or why not kept for the screen)
    CAL_READ_ERROR = 4,  // a reading failed, or both readings were taken at one spot
};

// One thing drawn on the screen: a text at the left end of its baseline, or a marker.
struct DrawOp {
    enum Kind { Text, Cross };
    Kind kind;
    int x;     // text: baseline start; cross: centre
    int y;
    int arm;   // cross only: arm length
    QString text;

    bool operator==(const DrawOp& other) const
    {
        return kind == other.kind && x == other.x && y == other.y && arm == other.arm && text == other.text;
    }
};

class zelvocalibx11 : public QWidget {
public:
    explicit zelvocalibx11(const char* device_path);
    zelvocalibx11();
    ~zelvocalibx11() override;

    int ReadTouch(const char* path, int j);
    void compute_output_result(int* xs, int* ys);
    void paintResult(int w, int h);
    void paintCross(int arm, int cx, int cy);

    // What the display shows now, in drawing order since the last erase.
    const std::vector<DrawOp>& shownScreen() const { return shown; }
    int state() const { return cal_state; }
    int readingBusy() const { return reading_busy; }
    const QString& errorMessage() const { return err_msg; }
    const QFont& textFont() const { return text_font; }
    int readingX(int j) const { return ts_xtmp[j]; }
    int readingY(int j) const { return ts_ytmp[j]; }

protected:
    void mousePressEvent(QMouseEvent*) override;
    void mouseDoubleClickEvent(QMouseEvent*) override;
    void keyPressEvent(QKeyEvent*) override;
    void paintEvent(QPaintEvent*) override;
    bool focusNextPrevChild(bool next) override;

private:
    // Drawing on the widget. Qt draws only inside paintEvent, so these record the screen in `shown`; a handler
    // finishes its screen with present(), whose synchronous repaint puts exactly that screen on the display.
    void erase();
    void drawText(int x, int y, const QString& text);
    void present();

    void startupStep();
    void repaintState();
    void startOver();
    void takeReading(bool by_press);
    void showSecondMarker();
    void showReadError();

    int cal_state;
    int screen_w;
    int screen_h;
    int reading_busy;
    int ts_xtmp[3];
    int ts_ytmp[3];
    const char* dev_path;
    QString err_msg;
    QFont text_font;
    QCursor saved_cursor;
    QCursor blank_cursor;
    // Why the last completed calibration's result file was not written; empty when it was. The result screen says so.
    QString result_file_failure;

    std::vector<DrawOp> shown;
    bool presenting = false;  // the next paint shows `shown` as a handler drew it, instead of the state's repaint
};

#endif
