// VYN Client IoT.   Usage: vyn-client-iot [--page N] [--screenshot FILE.png]
// --page opens on page N (0: Amazon AWS, 1: Azure). With --screenshot the window is drawn,
// saved as a picture, and the program ends.
#include <QApplication>
#include <QTabWidget>
#include <QTimer>

#include "FvynClientIoT.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    TFRMVYNClientIoT window;
    window.show();
    const QStringList args = app.arguments();
    if (const qsizetype at = args.indexOf("--page"); at > 0 && at + 1 < args.size())
        window.findChild<QTabWidget*>("PageControl1")->setCurrentIndex(args[at + 1].toInt());
    if (const qsizetype at = args.indexOf("--screenshot"); at > 0 && at + 1 < args.size()) {
        QTimer::singleShot(500, &window, [&window, file = args[at + 1]] {
            const bool saved = window.grab().save(file);
            QApplication::exit(saved ? 0 : 1);
        });
    }
    return app.exec();
}
