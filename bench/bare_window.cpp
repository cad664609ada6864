// The start-up baseline: a window of Telvo's size and title with a few buttons, and no
// other set-up, so the comparison shows what Telvo's own start-up adds.
#include <QApplication>
#include <QPushButton>
#include <QWidget>

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("Telvo"));
    window.setFixedSize(473, 388);
    const char* const labels[] = {"&Send", "&File..", "&About", "&Clear", "&Done"};
    int x = 8;
    for (const char* label : labels) {
        auto* button = new QPushButton(QString::fromLatin1(label), &window);
        button->setGeometry(x, 360, 57, 21);
        x += 64;
    }
    window.show();
    return QApplication::exec();
}
