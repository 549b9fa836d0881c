// SPDX-License-Identifier: GPL-3.0-or-later
// Draws the tool-bar pictures and the window icon into PNG files and writes the resource list
// that embeds them; with an application id, also the icon in the sizes of the desktop's icon
// theme (OUTDIR/hicolor/NxN/apps/APPID.png). Usage: batuka-make-icons OUTDIR [APPID]
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QTextStream>

#include <cmath>
#include <functional>

namespace {
// Paints each picture with its own function on a canvas of S by S units and saves it as a PNG.
// Draw makes the image, scales the painter from those units to the pixels asked for, and calls the
// function. main walks a table of names and functions, writing each picture and then its line in
// the resource list, and repeats the window icon in the theme's sizes when given an application
// id. Within a picture, later shapes cover earlier ones, so the order of the calls matters.
constexpr int S = 48;  // drawing size; Qt scales the pictures down crisply

// The ramp lies in canvas units, not in the shape painted. With the default ends a shape shows
// only its part of it: a square from y 8 to 40 runs from one sixth to five sixths of the way. Pass
// y0 and y1 to fit the ramp to a shape.
QLinearGradient Vertical(QColor top, QColor bottom, qreal y0 = 0, qreal y1 = S)
{
    QLinearGradient g(0, y0, 0, y1);
    g.setColorAt(0, top);
    g.setColorAt(1, bottom);
    return g;
}

void Start(QPainter &p)
{
    QPainterPath path;
    path.moveTo(12, 6);
    path.lineTo(42, 24);
    path.lineTo(12, 42);
    path.closeSubpath();
    p.setPen(QPen(QColor(20, 100, 30), 2.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Vertical(QColor(120, 220, 110), QColor(30, 150, 50)));
    p.drawPath(path);
}

// The bars span x 9 to 20 and 28 to 39, which leaves 9 units free on either side.
void Pause(QPainter &p)
{
    p.setPen(QPen(QColor(150, 100, 0), 2.5));
    p.setBrush(Vertical(QColor(255, 215, 90), QColor(225, 150, 20)));
    p.drawRoundedRect(QRectF(9, 7, 11, 34), 3, 3);
    p.drawRoundedRect(QRectF(28, 7, 11, 34), 3, 3);
}

void Stop(QPainter &p)
{
    p.setPen(QPen(QColor(130, 20, 20), 2.5));
    p.setBrush(Vertical(QColor(245, 110, 100), QColor(190, 30, 30)));
    p.drawRoundedRect(QRectF(8, 8, 32, 32), 5, 5);
}

// A drum pad with the ripple of a tap.
void Tap(QPainter &p)
{
    p.setPen(QPen(QColor(60, 60, 70), 2.5));
    p.setBrush(Vertical(QColor(120, 125, 140), QColor(60, 62, 75)));
    p.drawRoundedRect(QRectF(6, 14, 36, 28), 5, 5);
    p.setPen(QPen(QColor(255, 200, 60), 3, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    // Qt counts arc angles in sixteenths of a degree, anticlockwise from three o'clock. This one
    // starts at 30 degrees and spans 120, ending at 150, so it is centred on the top.
    p.drawArc(QRectF(14, 2, 20, 20), 30 * 16, 120 * 16);
    p.drawArc(QRectF(8, -4, 32, 32), 45 * 16, 90 * 16);
    p.setBrush(QColor(255, 200, 60));
    p.drawEllipse(QPointF(24, 26), 5, 5);
}

// The round red button of every recorder.
void Record(QPainter &p)
{
    p.setPen(QPen(QColor(130, 20, 20), 2.5));
    p.setBrush(Vertical(QColor(250, 90, 80), QColor(180, 20, 20)));
    p.drawEllipse(QPointF(24, 24), 15, 15);
}

// A pyramid metronome with its pendulum off to one side.
void Metronome(QPainter &p)
{
    QPainterPath body;
    body.moveTo(18, 6);
    body.lineTo(30, 6);
    body.lineTo(40, 42);
    body.lineTo(8, 42);
    body.closeSubpath();
    p.setPen(QPen(QColor(90, 55, 25), 2.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Vertical(QColor(205, 150, 90), QColor(140, 90, 40)));
    p.drawPath(body);
    p.setPen(QPen(QColor(240, 235, 220), 3, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(24, 36), QPointF(33, 12));
    p.setBrush(QColor(240, 235, 220));
    // The weight sits on the rod: at y 19 the line from (24, 36) to (33, 12) passes x 30.4. Move
    // the rod and this point has to follow.
    p.drawEllipse(QPointF(30.5, 19), 3, 3);
}

void Folder(QPainter &p)
{
    p.setPen(QPen(QColor(150, 100, 20), 2));
    p.setBrush(QColor(230, 180, 70));
    QPainterPath back;
    back.moveTo(4, 12);
    back.lineTo(17, 12);
    back.lineTo(21, 16);
    back.lineTo(40, 16);
    back.lineTo(40, 40);
    back.lineTo(4, 40);
    back.closeSubpath();
    p.drawPath(back);
    // The ramp is fitted to the front flap, which lies between y 21 and 40. The flap is drawn
    // after the back and leans right, its top edge 6 units further over than its bottom one.
    p.setBrush(Vertical(QColor(255, 225, 130), QColor(240, 180, 60), 20, 42));
    QPainterPath front;
    front.moveTo(10, 21);
    front.lineTo(46, 21);
    front.lineTo(40, 40);
    front.lineTo(4, 40);
    front.closeSubpath();
    p.drawPath(front);
}

// The sheet that NewFile and Export draw on. It leaves its own pen and brush set on the painter,
// so the caller sets new ones before going on.
void Page(QPainter &p, QColor fold = QColor(210, 215, 225))
{
    QPainterPath page;
    page.moveTo(10, 4);
    page.lineTo(31, 4);
    page.lineTo(40, 13);
    page.lineTo(40, 44);
    page.lineTo(10, 44);
    page.closeSubpath();
    p.setPen(QPen(QColor(90, 100, 120), 2));
    p.setBrush(Vertical(Qt::white, QColor(228, 232, 240)));
    p.drawPath(page);
    p.setBrush(fold);
    // The fold fills the inner side of the cut corner: its long edge is the page's slanted edge
    // from (31, 4) to (40, 13).
    QPainterPath corner;
    corner.moveTo(31, 4);
    corner.lineTo(31, 13);
    corner.lineTo(40, 13);
    corner.closeSubpath();
    p.drawPath(corner);
}

void NewFile(QPainter &p)
{
    Page(p);
    // A small star: something fresh.
    QPainterPath star;
    // Ten points 36 degrees apart, alternately 10 and 4.5 units from (34, 34). The first angle is
    // -90 degrees, which is upwards because y grows downwards: point 0 is (34, 24), point 1 about
    // (36.6, 30.4).
    for (int i = 0; i < 10; ++i) {
        const double a = -M_PI / 2 + i * M_PI / 5;
        const double r = i % 2 ? 4.5 : 10;
        const QPointF pt(34 + r * std::cos(a), 34 + r * std::sin(a));
        if (i == 0) star.moveTo(pt);
        else star.lineTo(pt);
    }
    star.closeSubpath();
    p.setPen(QPen(QColor(180, 120, 0), 1.5));
    p.setBrush(QColor(255, 210, 40));
    p.drawPath(star);
}

void Save(QPainter &p)
{
    p.setPen(QPen(QColor(25, 45, 100), 2));
    p.setBrush(Vertical(QColor(80, 120, 210), QColor(40, 70, 160)));
    QPainterPath body;
    body.moveTo(6, 6);
    body.lineTo(36, 6);
    body.lineTo(42, 12);
    body.lineTo(42, 42);
    body.lineTo(6, 42);
    body.closeSubpath();
    p.drawPath(body);
    p.setBrush(QColor(235, 238, 245));
    p.drawRect(QRectF(13, 6, 20, 13));
    // The slot goes on after the light plate, which would hide it otherwise.
    p.setBrush(QColor(40, 70, 160));
    p.drawRect(QRectF(26, 8, 5, 9));
    p.setBrush(Qt::white);
    p.drawRect(QRectF(12, 26, 24, 16));
}

void Export(QPainter &p)
{
    Page(p);
    // An eighth note on the page, and an arrow leaving it.
    p.setPen(Qt::NoPen);
    // With the pen off, the head, stem and flag keep their exact sizes and merge into one shape.
    // The head reaches x 24 and the stem starts at 22.5, so they overlap.
    p.setBrush(QColor(40, 40, 60));
    p.drawEllipse(QPointF(19, 34), 5, 4);
    p.drawRect(QRectF(22.5, 14, 2.5, 20));
    QPainterPath flag;
    // Out along one curve to the tip at (30, 26), back along another to (25, 19), and closed down
    // the stem's right edge.
    flag.moveTo(25, 14);
    flag.cubicTo(31, 17, 33, 21, 30, 26);
    flag.cubicTo(31, 22, 28, 20, 25, 19);
    flag.closeSubpath();
    p.drawPath(flag);
    p.setPen(QPen(QColor(20, 130, 60), 4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    // Shaft and barbs all end at (44, 38), where the round caps hide the joint.
    p.drawLine(QPointF(30, 38), QPointF(44, 38));
    p.drawLine(QPointF(39, 33), QPointF(44, 38));
    p.drawLine(QPointF(39, 43), QPointF(44, 38));
}

void Close(QPainter &p)
{
    // A door half open with an arrow going out.
    p.setPen(QPen(QColor(90, 60, 30), 2));
    p.setBrush(QColor(200, 200, 205));
    p.drawRect(QRectF(8, 4, 24, 40));
    p.setBrush(Vertical(QColor(190, 120, 60), QColor(140, 80, 35)));
    // The door shares the frame's left edge as its hinge. Its free edge is set 5 units lower at
    // the top and 3 at the bottom, which makes it look swung open.
    QPainterPath door;
    door.moveTo(8, 4);
    door.lineTo(22, 9);
    door.lineTo(22, 47);
    door.lineTo(8, 44);
    door.closeSubpath();
    p.drawPath(door);
    p.setBrush(QColor(250, 220, 100));
    p.drawEllipse(QPointF(19, 27), 1.8, 1.8);
    p.setPen(QPen(QColor(190, 30, 30), 4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawLine(QPointF(28, 24), QPointF(44, 24));
    p.drawLine(QPointF(38, 18), QPointF(44, 24));
    p.drawLine(QPointF(38, 30), QPointF(44, 24));
}

void Options(QPainter &p)
{
    // A gear.
    QPainterPath gear;
    const int teeth = 8;
    // Each step covers 22.5 degrees at one radius, 21 for a tooth and 15 for a gap, and adds both
    // ends of that stretch. The line to the next step's first point makes the tooth's flank: step
    // 0 ends at radius 21 and step 1 begins at the same angle at radius 15.
    for (int i = 0; i < teeth * 2; ++i) {
        const double a0 = i * M_PI / teeth;
        const double a1 = (i + 1) * M_PI / teeth;
        const double r = i % 2 ? 15 : 21;
        const QPointF c(24, 24);
        const QPointF p0 = c + QPointF(r * std::cos(a0), r * std::sin(a0));
        const QPointF p1 = c + QPointF(r * std::cos(a1), r * std::sin(a1));
        if (i == 0) gear.moveTo(p0);
        else gear.lineTo(p0);
        gear.lineTo(p1);
    }
    gear.closeSubpath();
    QPainterPath hole;
    hole.addEllipse(QPointF(24, 24), 7, 7);
    p.setPen(QPen(QColor(60, 65, 80), 2));
    p.setBrush(Vertical(QColor(190, 195, 210), QColor(110, 115, 135)));
    // The hole is cut out of the path rather than painted over, so the background shows through it
    // and the pen outlines it too.
    p.drawPath(gear.subtracted(hole));
}

// A curved arrow turning back (undo), or, mirrored, forward (redo).
void TurnArrow(QPainter &p, bool Forward)
{
    if (Forward) {
        // Maps x to 48 - x: the point at 5 lands at 43. The painter is not restored afterwards,
        // which works because Draw gives each picture a painter of its own.
        p.translate(S, 0);
        p.scale(-1, 1);
    }
    QPainterPath arc;
    arc.moveTo(14, 20);
    arc.cubicTo(22, 11, 40, 12, 41, 27);
    arc.cubicTo(41, 36, 34, 41, 26, 41);
    p.setPen(QPen(QColor(40, 70, 160), 5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawPath(arc);
    QPainterPath head;
    head.moveTo(5, 24);
    head.lineTo(10, 9);
    head.lineTo(21, 22);
    head.closeSubpath();
    p.setPen(QPen(QColor(40, 70, 160), 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(QColor(80, 120, 210));
    p.drawPath(head);
}

// These two give TurnArrow the one-argument form that the table in main takes.
void Undo(QPainter &p) { TurnArrow(p, false); }
void Redo(QPainter &p) { TurnArrow(p, true); }

void AppIcon(QPainter &p)
{
    // A snare drum seen from the front, with two sticks.
    p.setPen(QPen(QColor(90, 20, 20), 2));
    // A ramp from left to right, brightest at 0.4 of the way, x 20, so that the shell looks round.
    QLinearGradient shell(4, 0, 44, 0);
    shell.setColorAt(0, QColor(130, 15, 20));
    shell.setColorAt(0.4, QColor(225, 60, 55));
    shell.setColorAt(1, QColor(110, 10, 15));
    p.setBrush(shell);
    p.drawRect(QRectF(5, 20, 38, 18));
    p.setBrush(QColor(240, 240, 235));
    p.drawEllipse(QRectF(5, 14, 38, 12));
    p.drawEllipse(QRectF(5, 32, 38, 12));
    // The shell is painted over the two ellipses to hide the lower half of the upper one (y 20 to
    // 26) and the upper half of the lower one (y 32 to 38). The drum head then goes on top, whole.
    p.setBrush(shell);
    p.drawRect(QRectF(5, 20, 38, 18));
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(245, 245, 240));
    p.drawEllipse(QRectF(6, 14.5, 36, 11));
    p.setPen(QPen(QColor(200, 200, 200), 1.5));
    for (int x = 9; x <= 39; x += 6) p.drawLine(QPointF(x, 25), QPointF(x, 38));
    p.setPen(QPen(QColor(120, 80, 30), 3, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(8, 2), QPointF(26, 18));
    p.drawLine(QPointF(42, 2), QPointF(24, 18));
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(230, 200, 150));
    // The tips repeat the end points of the two sticks and must move with them.
    p.drawEllipse(QPointF(26, 18), 2, 2);
    p.drawEllipse(QPointF(24, 18), 2, 2);
}

// A new QImage holds undefined pixels, hence the fill. The scale applies to pens as well: at size
// 16 it is one third, and a pen of 2 units draws about 0.67 pixels wide. The painter is ended
// before the image is saved. False means that the file could not be written.
bool Draw(const QString &path, const std::function<void(QPainter &)> &paint, int size = S)
{
    QImage img(size, size, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(qreal(size) / S, qreal(size) / S);
    paint(p);
    p.end();
    return img.save(path, "PNG");
}
}  // namespace

int main(int argc, char **argv)
{
    // Has to be set before the application object is made, which picks its platform then. It lets
    // the program run without a display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    // Checked after the application is made, because Qt removes the options it knows from argc and
    // argv.
    if (argc != 2 && argc != 3) return 2;
    const QDir out(QString::fromLocal8Bit(argv[1]));
    // An existing directory is fine. If it cannot be made, opening the list below fails and the
    // program ends with 1.
    QDir().mkpath(out.path());
    const std::pair<const char *, std::function<void(QPainter &)>> pictures[] = {
        {"start", Start}, {"pause", Pause},   {"stop", Stop},       {"open", Folder},   {"save", Save},
        {"export", Export}, {"close", Close}, {"new", NewFile},     {"options", Options}, {"batuka", AppIcon},
        {"undo", Undo},   {"redo", Redo},     {"tap", Tap},         {"record", Record}, {"metronome", Metronome},
    };
    QFile qrc(out.filePath(QStringLiteral("icons.qrc")));
    if (!qrc.open(QIODevice::WriteOnly)) return 1;
    // Declared after the file, so it is destroyed first and flushes its text while the file is
    // still open.
    QTextStream ts(&qrc);
    ts << "<RCC><qresource prefix=\"/icons\">\n";
    for (const auto &[name, paint] : pictures) {
        // The bare name goes into the list, since the resource compiler looks for files relative
        // to the list's own directory.
        const QString file = QString::fromLatin1(name) + QStringLiteral(".png");
        if (!Draw(out.filePath(file), paint)) return 1;
        ts << "  <file>" << file << "</file>\n";
    }
    ts << "</qresource></RCC>\n";
    if (argc == 3) {
        for (int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
            // One arg call fills both places: 16 gives hicolor/16x16/apps.
            const QString dir = QStringLiteral("hicolor/%1x%1/apps").arg(size);
            out.mkpath(dir);
            // Painted afresh at each size rather than resized from the 48-pixel picture, so edges
            // stay sharp.
            if (!Draw(out.filePath(dir + QLatin1Char('/') + QString::fromLocal8Bit(argv[2]) + QStringLiteral(".png")), AppIcon, size))
                return 1;
        }
    }
    return 0;
}
