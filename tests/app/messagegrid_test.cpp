// The message grid: its row-0-is-the-header addressing, the stable sort by mark, mouse
// addressing, and the painting rules checked on rendered pixels.
#include "messagegrid.h"

#include <QApplication>
#include <QHash>
#include <QHeaderView>
#include <QImage>
#include <QPainter>
#include <QSignalSpy>
#include <QTest>
#include <functional>

namespace {

struct Message {
  QString from, to, subject, mark;
};

void fill(TMessageGrid& grid, const QList<Message>& messages) {
  // Grid row 0 is the header, so N messages need N + 1 rows. The ID column receives the row number
  // as text, so a later check can tell where a row has moved. For example, three messages give
  // rowCount 4 and IDs "1", "2", "3".
  grid.setRowCount(int(messages.size()) + 1);
  for (int i = 0; i < messages.size(); ++i) {
    const int row = i + 1;
    grid.setCell(idColumn, row, QString::number(row));
    grid.setCell(fromColumn, row, messages[i].from);
    grid.setCell(toColumn, row, messages[i].to);
    grid.setCell(subjectColumn, row, messages[i].subject);
    grid.setCell(markColumn, row, messages[i].mark);
  }
}

// The cell rectangle of grid cell (column, row >= 1) in the coordinates of the grid widget.
QRect cellRect(const TMessageGrid& grid, int column, int row) {
  // Grid row r is model row r - 1. visualRect is in viewport coordinates, and it is mapped onto
  // the grid widget because render() grabs the whole widget.
  const QRect inViewport = grid.visualRect(grid.model()->index(row - 1, column));
  return QRect(grid.viewport()->mapTo(&grid, inViewport.topLeft()), inViewport.size());
}

QRect headerRect(const TMessageGrid& grid, int column) {
  const QHeaderView* header = grid.horizontalHeader();
  // The section's position and size come from the header, and its height from the header widget
  // itself.
  const QRect inHeader(header->sectionViewportPosition(column), 0, header->sectionSize(column),
                       header->height());
  // Without the grid lines right and below, like a data cell's rectangle.
  return QRect(header->viewport()->mapTo(&grid, inHeader.topLeft()), inHeader.size() - QSize(1, 1));
}

// The colour most pixels of the cell have: its background, whatever the text covers.
QColor backgroundOf(const QImage& image, const QRect& rect) {
  // Every pixel of the rectangle is tallied by colour, and the most frequent colour wins. Text
  // covers fewer pixels than the fill, so the winner is the background.
  QHash<QRgb, int> counts;
  for (int y = rect.top(); y <= rect.bottom(); ++y) {
    for (int x = rect.left(); x <= rect.right(); ++x) {
      ++counts[image.pixel(x, y)];
    }
  }
  QRgb best = 0;
  int bestCount = -1;
  for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
    if (it.value() > bestCount) {
      best = it.key();
      bestCount = it.value();
    }
  }
  return QColor::fromRgb(best);
}

// The predicate is applied to every pixel in the rectangle, edges included, and the matches are
// counted.
int countPixels(const QImage& image, const QRect& rect, const std::function<bool(QColor)>& test) {
  int count = 0;
  for (int y = rect.top(); y <= rect.bottom(); ++y) {
    for (int x = rect.left(); x <= rect.right(); ++x) {
      count += test(image.pixelColor(x, y)) ? 1 : 0;
    }
  }
  return count;
}

// qGray runs from 0 to 255. Below 60 counts as text ink on a light fill, and above 200 as white
// text or a light fill.
bool dark(QColor c) { return qGray(c.rgb()) < 60; }
bool light(QColor c) { return qGray(c.rgb()) > 200; }

QImage render(TMessageGrid& grid) {
  // 820 x 260 is enough for the five default widths, 1 + 180 + 180 + 300 + 50 = 711, and for the
  // seven rows painted in paintingRules.
  grid.resize(820, 260);
  grid.show();
  if (!QTest::qWaitForWindowExposed(&grid)) {
    // An empty image signals that the window never appeared, and the caller checks for this with
    // isNull.
    return {};
  }
  // Converting to RGB32 makes pixel() values directly comparable with the palette's colours.
  return grid.grab().toImage().convertToFormat(QImage::Format_RGB32);
}

}  // namespace

// QTest data columns of type CellLook need the type registered as a metatype.
Q_DECLARE_METATYPE(CellLook)

class MessageGridTest : public QObject {
  Q_OBJECT

 private slots:
  // A new grid has its header row and no model rows: rowCount() counts the header, the model does
  // not. The header texts are readable both through cell(column, 0) and through the model's header
  // data.
  void newGridHasOnlyTheHeaderRow() {
    TMessageGrid grid;
    grid.show();
    QVERIFY(QTest::qWaitForWindowExposed(&grid));
    QCOMPARE(grid.rowCount(), 1);
    QCOMPARE(grid.model()->rowCount(), 0);
    const QStringList headers{"ID", "From", "To", "Subject", "Remove"};
    const QList<int> widths{1, 180, 180, 300, 50};
    for (int column = 0; column < gridColumns; ++column) {
      QCOMPARE(grid.cell(column, 0), headers[column]);
      QCOMPARE(grid.model()->headerData(column, Qt::Horizontal).toString(), headers[column]);
      QCOMPARE(grid.gridColumnWidth(column), widths[column]);  // the ID column stays 1 wide
    }
    QCOMPARE(grid.horizontalHeader()->height(), 21);
    QVERIFY(grid.verticalHeader()->isHidden());
  }

  // Three messages give four grid rows, and cell(subjectColumn, 2) is model row 1.
  void rowsAndCells() {
    TMessageGrid grid;
    fill(grid, {{"a@x", "me@y", "one", ""},
                {"b@x", "me@y", "two", "Sub"},
                {"c@x", "me@y", "three", "From"}});
    QCOMPARE(grid.rowCount(), 4);
    QCOMPARE(grid.cell(subjectColumn, 2), QStringLiteral("two"));
    QCOMPARE(grid.model()->index(1, subjectColumn).data().toString(), QStringLiteral("two"));
    QCOMPARE(grid.rowHeight(0), 21);

    // Row 0 addresses the header texts.
    grid.setCell(toColumn, 0, QStringLiteral("Recipients"));
    QCOMPARE(grid.cell(toColumn, 0), QStringLiteral("Recipients"));
    QCOMPARE(grid.model()->headerData(toColumn, Qt::Horizontal).toString(),
             QStringLiteral("Recipients"));

    // Shrinking drops the last rows and keeps the first; growing adds empty rows.
    grid.setRowCount(3);
    QCOMPARE(grid.rowCount(), 3);
    QCOMPARE(grid.cell(subjectColumn, 2), QStringLiteral("two"));
    QCOMPARE(grid.cell(subjectColumn, 3), QString());
    grid.setRowCount(4);
    for (int column = 0; column < gridColumns; ++column) {
      QCOMPARE(grid.cell(column, 3), QString());
    }
    // Never below the header row, which keeps its texts.
    grid.setRowCount(0);
    QCOMPARE(grid.rowCount(), 1);
    QCOMPARE(grid.cell(fromColumn, 0), QStringLiteral("From"));

    // Cells outside the grid read empty and are not created by writing.
    grid.setCell(fromColumn, 5, QStringLiteral("x"));
    grid.setCell(gridColumns, 0, QStringLiteral("x"));
    QCOMPARE(grid.rowCount(), 1);
    QCOMPARE(grid.cell(fromColumn, 5), QString());
    QCOMPARE(grid.cell(-1, 0), QString());
  }

  // A subject of megabytes is shown cut, and kept whole.
  void hugeTextsAreShownCut() {
    TMessageGrid grid;
    grid.setRowCount(2);
    const QString huge(4 << 20, QLatin1Char('s'));
    grid.setCell(3, 1, huge);
    QCOMPARE(grid.cell(3, 1), huge);
    const QString shown = grid.model()->index(0, 3).data().toString();
    QCOMPARE(shown.size(), maxShownCharacters + 1);
    QVERIFY(shown.endsWith(QChar(0x2026)));
    QCOMPARE(shownText(QStringLiteral("short")), QStringLiteral("short"));
    // Never half a character: a surrogate pair at the cut goes whole.
    const QString emoji = QString(maxShownCharacters - 1, QLatin1Char('x')) + QString::fromUtf8("\xF0\x9F\x98\x80") + "y";
    // The pair starts at index maxShownCharacters - 1, so its low half would fall just past the
    // cut. The character before the ellipsis must not be a lone high surrogate.
    QVERIFY(!shownText(emoji).at(shownText(emoji).size() - 2).isHighSurrogate());
  }

  void sortByMarkIsStable_data() {
    QTest::addColumn<QStringList>("marks");  // the marks of rows 1..N; row i is message i
    QTest::addColumn<QList<int>>("order");   // the messages of rows 1..N after the sort
    // Marks sort as "", From, Sub, To, and equal marks keep their order. In "mixed", "" holds
    // messages 2 and 5, From holds 4 and 7, Sub holds 3, and To holds 1 and 6, which gives 2, 5,
    // 4, 7, 3, 1, 6.
    QTest::newRow("mixed") << QStringList{"To", "", "Sub", "From", "", "To", "From"}
                           << QList<int>{2, 5, 4, 7, 3, 1, 6};
    QTest::newRow("already sorted")
        << QStringList{"", "From", "Sub", "To"} << QList<int>{1, 2, 3, 4};
    QTest::newRow("reversed") << QStringList{"To", "Sub", "From", ""} << QList<int>{4, 3, 2, 1};
    QTest::newRow("all marked alike") << QStringList{"Sub", "Sub", "Sub"} << QList<int>{1, 2, 3};
    QTest::newRow("one row") << QStringList{"To"} << QList<int>{1};
    QTest::newRow("no rows") << QStringList{} << QList<int>{};
    // Enough rows that an unstable sort would reorder equal marks.
    const QStringList cycle{"To", "", "Sub", "From", "Sub", ""};
    QStringList many;
    for (int i = 0; i < 60; ++i) {
      // Since 7 ≡ 1 mod 6, the index is i % 6, so the list is the cycle repeated ten times, with
      // each mark appearing 10 or 20 times.
      many.append(cycle[(i * 7) % cycle.size()]);
    }
    QList<int> manyOrder;
    // The expected order is built the same way the sort must work: by mark rank, and by original
    // position within a rank.
    for (const QString mark : {"", "From", "Sub", "To"}) {
      for (int i = 0; i < many.size(); ++i) {
        if (many[i] == mark) {
          manyOrder.append(i + 1);
        }
      }
    }
    QTest::newRow("many rows") << many << manyOrder;
  }

  void sortByMarkIsStable() {
    QFETCH(QStringList, marks);
    QFETCH(QList<int>, order);
    TMessageGrid grid;
    QList<Message> messages;
    for (int i = 0; i < marks.size(); ++i) {
      const QString n = QString::number(i + 1);
      messages.append({"from" + n, "to" + n, "subject" + n, marks[i]});
    }
    fill(grid, messages);
    if (!marks.isEmpty()) {
      // selectRow takes a model row, so 0 is grid row 1, which holds message 1.
      grid.selectRow(0);  // message 1
    }
    grid.sortByMark();
    // The header row must come through the sort unchanged, and every column of each row must move
    // together.
    QCOMPARE(grid.rowCount(), int(order.size()) + 1);
    QCOMPARE(grid.cell(subjectColumn, 0), QStringLiteral("Subject"));
    for (int row = 1; row <= order.size(); ++row) {
      const int message = order[row - 1];
      const QString n = QString::number(message);
      QCOMPARE(grid.cell(idColumn, row), n);  // whole rows move
      QCOMPARE(grid.cell(fromColumn, row), "from" + n);
      QCOMPARE(grid.cell(toColumn, row), "to" + n);
      QCOMPARE(grid.cell(subjectColumn, row), "subject" + n);
      QCOMPARE(grid.cell(markColumn, row), marks[message - 1]);
      QCOMPARE(grid.isRowSelected(row), message == 1);  // the selection follows its message
    }
  }

  void resizedColumnsAreReported() {
    TMessageGrid grid;
    grid.show();
    QVERIFY(QTest::qWaitForWindowExposed(&grid));
    // Resizing through the header, and setting a width through the grid, must each show up in the
    // other. A width of 1 for the ID column must be kept as 1.
    grid.horizontalHeader()->resizeSection(subjectColumn, 123);
    QCOMPARE(grid.gridColumnWidth(subjectColumn), 123);
    grid.setGridColumnWidth(fromColumn, 77);
    QCOMPARE(grid.horizontalHeader()->sectionSize(fromColumn), 77);
    grid.setGridColumnWidth(idColumn, 1);
    QCOMPARE(grid.gridColumnWidth(idColumn), 1);
  }

  // Dragging a column border in row 0 resizes the column.
  void dragResizesColumn() {
    TMessageGrid grid;
    grid.resize(820, 200);
    grid.show();
    QVERIFY(QTest::qWaitForWindowExposed(&grid));
    QHeaderView* header = grid.horizontalHeader();
    // The border is the last pixel of the To section. Dragging it 40 pixels right turns the
    // default 180 into the expected 220.
    const int border =
        header->sectionViewportPosition(toColumn) + header->sectionSize(toColumn) - 1;
    const int y = header->height() / 2;
    QTest::mousePress(header->viewport(), Qt::LeftButton, {}, QPoint(border, y));
    // The move is sent as a raw event so that it carries the held left button in its buttons
    // state.
    QMouseEvent move(QEvent::MouseMove, QPointF(border + 40, y),
                     header->viewport()->mapToGlobal(QPointF(border + 40, y)), Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(header->viewport(), &move);
    QTest::mouseRelease(header->viewport(), Qt::LeftButton, {}, QPoint(border + 40, y));
    QCOMPARE(grid.gridColumnWidth(toColumn), 220);
  }

  void mouseAddressesGridCells() {
    TMessageGrid grid;
    fill(grid,
         {{"a@x", "me@y", "one", ""}, {"b@x", "me@y", "two", ""}, {"c@x", "me@y", "three", ""}});
    grid.resize(820, 200);
    grid.show();
    QVERIFY(QTest::qWaitForWindowExposed(&grid));
    QSignalSpy clicks(&grid, &TMessageGrid::gridClick);
    QSignalSpy doubleClicks(&grid, &TMessageGrid::gridDblClick);

    // Model row 0 is grid row 1. visualRect is already in viewport coordinates, which is what the
    // mouse functions on viewport() expect.
    const QPoint toOfFirst = grid.visualRect(grid.model()->index(0, toColumn)).center();
    QCOMPARE(grid.rowAtPoint(toOfFirst), 1);
    QCOMPARE(grid.columnAtPoint(toOfFirst), int(toColumn));
    QTest::mouseClick(grid.viewport(), Qt::LeftButton, {}, toOfFirst);
    QCOMPARE(clicks.size(), 1);
    QCOMPARE(clicks[0], (QList<QVariant>{int(toColumn), 1}));
    QCOMPARE(grid.currentRow(), 1);
    QVERIFY(grid.isRowSelected(1));

    // Ctrl adds single rows to the selection, Shift a range.
    const QPoint subjectOfThird = grid.visualRect(grid.model()->index(2, subjectColumn)).center();
    // A Ctrl-click on row 3 adds it and makes it current, leaving row 2 unselected. The
    // Shift-click that follows then spans from row 3 back to row 1.
    QTest::mouseClick(grid.viewport(), Qt::LeftButton, Qt::ControlModifier, subjectOfThird);
    QCOMPARE(clicks.last(), (QList<QVariant>{int(subjectColumn), 3}));
    QVERIFY(grid.isRowSelected(1));
    QVERIFY(!grid.isRowSelected(2));
    QVERIFY(grid.isRowSelected(3));
    QCOMPARE(grid.currentRow(), 3);
    QTest::mouseClick(grid.viewport(), Qt::LeftButton, Qt::ShiftModifier, toOfFirst);
    QVERIFY(grid.isRowSelected(1) && grid.isRowSelected(2) && grid.isRowSelected(3));

    const QPoint fromOfSecond = grid.visualRect(grid.model()->index(1, fromColumn)).center();
    // A double-click is preceded by a single click here, as with a real mouse. Only the
    // double-click signal is counted.
    QTest::mouseClick(grid.viewport(), Qt::LeftButton, {}, fromOfSecond);  // the first click
    QTest::mouseDClick(grid.viewport(), Qt::LeftButton, {}, fromOfSecond);
    QCOMPARE(doubleClicks.size(), 1);
    QCOMPARE(doubleClicks[0], (QList<QVariant>{int(fromColumn), 2}));

    // Below the last row and right of the last column there is no cell.
    const QRect last = grid.visualRect(grid.model()->index(2, markColumn));
    for (const QPoint outside :
         {QPoint(toOfFirst.x(), last.bottom() + 5), QPoint(last.right() + 5, toOfFirst.y())}) {
      QCOMPARE(grid.rowAtPoint(outside), -1);
      QCOMPARE(grid.columnAtPoint(outside), -1);
    }
    // The header row and a row past the end can never be selected.
    QVERIFY(!grid.isRowSelected(0));
    QVERIFY(!grid.isRowSelected(4));
  }

  void paintingRules() {
    TMessageGrid grid;
    // A mark colours the column it names: From turns the From cell yellow, To the To cell, and Sub
    // the Subject cell. Row 5 checks that a marked unreadable header is painted the same way.
    fill(grid, {
                   {"alice@example.com", "bob@example.com", "Hello", ""},        // 1 unmarked
                   {"spam@example.com", "bob@example.com", "Offer", "From"},     // 2
                   {"carol@example.com", "list@example.com", "Digest", "To"},    // 3
                   {"dave@example.com", "bob@example.com", "Win money", "Sub"},  // 4
                   {"ERROR", "ERROR", "ERROR", "From"},                     // 5 unreadable header
                   {"eve@example.com", "bob@example.com", "Cheap", "Sub"},  // 6 selected
                   {QString(200, 'W'), "", "", ""},                         // 7 overlong sender
               });
    // Model row 5 is grid row 6, the row that is expected in the highlight colour.
    grid.selectRow(5);
    const QImage image = render(grid);
    QVERIFY(!image.isNull());

    const QColor base = grid.palette().color(QPalette::Active, QPalette::Base);
    const QColor highlight = grid.palette().color(QPalette::Active, QPalette::Highlight);
    const QColor button = grid.palette().color(QPalette::Active, QPalette::Button);
    const QColor yellow(255, 255, 0);
    // The colours must all differ, or a cell painted the wrong way could still pass the background
    // check.
    QVERIFY(base != highlight && base != button && base != yellow && highlight != yellow);

    // Expected background of columns From, To, Subject, Remove per row:
    // B base, Y yellow, H highlight.
    const QStringList expected{"BBBB", "YBBB", "BYBB", "BBYB", "YBBB", "HHHH", "BBBB"};
    for (int row = 1; row <= expected.size(); ++row) {
      for (int column = fromColumn; column <= markColumn; ++column) {
        const QChar look = expected[row - 1][column - 1];
        const QColor want = look == 'Y' ? yellow : look == 'H' ? highlight : base;
        const QColor got = backgroundOf(image, cellRect(grid, column, row));
        QVERIFY2(got == want, qPrintable(QStringLiteral("row %1 column %2: %3, expected %4")
                                             .arg(row)
                                             .arg(column)
                                             .arg(got.name(), want.name())));
      }
    }
    for (int column = fromColumn; column <= markColumn; ++column) {
      QCOMPARE(backgroundOf(image, headerRect(grid, column)), button);
    }

    // Text: black on the grid background, on yellow and in the header; white on the
    // highlight.
    QVERIFY(countPixels(image, cellRect(grid, fromColumn, 1), dark) > 0);
    QVERIFY(countPixels(image, cellRect(grid, fromColumn, 2), dark) > 0);
    QVERIFY(countPixels(image, headerRect(grid, subjectColumn), dark) > 0);
    QVERIFY(countPixels(image, cellRect(grid, fromColumn, 6), light) > 0);
    QCOMPARE(countPixels(image, cellRect(grid, fromColumn, 6), dark), 0);

    // The text starts 1 pixel right of the cell's left edge.
    const QRect subject = cellRect(grid, subjectColumn, 1);
    // The scan stops at the first pixel column with dark ink. Allowing an offset of 1 to 3 absorbs
    // the glyph's own side bearing.
    int firstInk = -1;
    for (int x = subject.left(); x <= subject.right() && firstInk < 0; ++x) {
      if (countPixels(image, QRect(x, subject.top(), 1, subject.height()), dark) > 0) {
        firstInk = x - subject.left();
      }
    }
    QVERIFY2(firstInk >= 1 && firstInk <= 3, qPrintable(QString::number(firstInk)));

    // The overlong sender is clipped to its cell: the empty To cell beside it stays blank.
    const QRect besideLong = cellRect(grid, toColumn, 7);
    // Any pixel that is not the base colour in the empty To cell would be the 200-character sender
    // spilling over.
    QCOMPARE(countPixels(image, besideLong, [&](QColor c) { return c != base; }), 0);
  }

  // A dark theme: light text on the dark base and button colours, black on yellow.
  void darkThemesKeepEveryTextReadable() {
    QPalette dark;
    dark.setColor(QPalette::Base, QColor(32, 32, 32));
    dark.setColor(QPalette::Text, QColor(240, 240, 240));
    dark.setColor(QPalette::Button, QColor(48, 48, 48));
    dark.setColor(QPalette::ButtonText, QColor(230, 230, 230));
    dark.setColor(QPalette::Highlight, QColor(40, 90, 160));
    auto isLight = [](QColor c) { return c.lightness() > 180; };
    auto isDark = [](QColor c) { return c.lightness() < 70; };
    // Each look is painted with the same eight-letter text. The marked look needs dark ink because
    // its fill stays yellow, and every other look needs light ink against the dark palette. More
    // than 20 ink pixels counts as readable text.
    for (CellLook look : {CellLook::plain, CellLook::header, CellLook::selected, CellLook::marked}) {
      QImage image(80, 24, QImage::Format_RGB32);
      {
        QPainter painter(&image);
        paintGridCellInPalette(painter, QRect(0, 0, 80, 24), QStringLiteral("WWWWWWWW"), look, dark);
      }
      const bool onYellow = look == CellLook::marked;
      const int ink = countPixels(image, QRect(0, 0, 80, 24), onYellow ? isDark : isLight);
      QVERIFY2(ink > 20, qPrintable(QString::number(int(look))));
    }
  }

  // The colour-only form takes the background for plain cells and the application's
  // button and highlight colours.
  void paintGridCellFills_data() {
    QTest::addColumn<CellLook>("look");
    QTest::addColumn<QColor>("fill");
    QTest::addColumn<bool>("whiteText");
    const QPalette palette = QApplication::palette();
    QTest::newRow("header") << CellLook::header << palette.color(QPalette::Active, QPalette::Button)
                            << false;
    QTest::newRow("plain") << CellLook::plain << QColor(0, 200, 200) << false;
    QTest::newRow("selected") << CellLook::selected
                              << palette.color(QPalette::Active, QPalette::Highlight) << true;
    QTest::newRow("marked") << CellLook::marked << QColor(255, 255, 0) << false;
  }

  void paintGridCellFills() {
    QFETCH(CellLook, look);
    QFETCH(QColor, fill);
    QFETCH(bool, whiteText);
    QImage image(60, 30, QImage::Format_RGB32);
    // The red prefill shows any painting that strays outside the rectangle.
    image.fill(Qt::red);
    const QRect rect(5, 5, 40, 20);
    {
      QPainter painter(&image);
      paintGridCell(painter, rect, QStringLiteral("HHHHHHHHHHHHHHHH"), look, QColor(0, 200, 200));
    }
    // The top-right and bottom-left corners lie away from the text, so they show the fill alone.
    QCOMPARE(image.pixelColor(rect.right(), rect.top()), fill);
    QCOMPARE(image.pixelColor(rect.left(), rect.bottom()), fill);
    // Nothing outside the rectangle, though the text is longer than it.
    QCOMPARE(countPixels(image, QRect(rect.right() + 1, 0, 60 - rect.right() - 1, 30),
                         [](QColor c) { return c != Qt::red; }),
             0);
    // The sixteen letters are wider than the 40-pixel rectangle, yet ink must be found inside it
    // and none outside it.
    QVERIFY(countPixels(image, rect, whiteText ? light : dark) > 0);
  }
};

QTEST_MAIN(MessageGridTest)
#include "messagegrid_test.moc"
