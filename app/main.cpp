// VYN Client IoT.   Usage: vyn-client-iot [--screenshot FILE.png]
// With --screenshot the window is drawn, saved as a picture, and the program ends.
#include <QApplication>
#include <QTimer>

#include "FvynClientIoT.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    TFRMVYNClientIoT window;
    window.show();
    const QStringList args = app.arguments();
    if (const qsizetype at = args.indexOf("--screenshot"); at > 0 && at + 1 < args.size()) {
        QTimer::singleShot(500, &window, [&window, file = args[at + 1]] {
            const bool saved = window.grab().save(file);
            QApplication::exit(saved ? 0 : 1);
        });
    }
    return app.exec();
}
