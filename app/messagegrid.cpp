/*
 * Holds the message grid's rows, paints its cells and translates between the grid addressing (row
 * 0 the headers, rows 1..N the messages) and the view's model rows 0..N-1. MessageGridModel keeps
 * the texts: a header array and one five-text row per message. GridHeader paints grid row 0 and
 * GridDelegate paints the data cells, both through paintGridCellInPalette, so every cell is laid
 * out the same way. TMessageGrid's public calls take grid rows and add or subtract 1 on the way to
 * the model, the selection model and the view's signals. A data cell's look is worked out at paint
 * time from its row's mark and selection; nothing about it is stored.
 */
#include "messagegrid.h"

#include <QAbstractTableModel>
#include <QApplication>
#include <QFont>
#include <QFontMetrics>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QPainter>
#include <QPalette>
#include <QStyle>
#include <QStyleOptionViewItem>
#include <QStyledItemDelegate>
#include <algorithm>
#include <array>
#include <vector>

// ---------------------------------------------------------------------------------------
// Painting

void paintGridCellInPalette(QPainter& painter, const QRect& rect, const QString& text,
                            CellLook look, const QPalette& palette) {
  // The painter's pen and clip are changed below, and restore() hands them back unchanged to the
  // view that drew the earlier cells.
  painter.save();
  // Every text on a background it can be read on, in light and dark themes alike: the
  // theme's text colours on its base and button colours, black on the yellow of a
  // condemning cell, white on the selection.
  QColor textColor = Qt::black;
  switch (look) {
    case CellLook::header:
      painter.fillRect(rect, palette.color(QPalette::Active, QPalette::Button));
      textColor = palette.color(QPalette::Active, QPalette::ButtonText);
      break;
    case CellLook::selected:
      painter.fillRect(rect, palette.color(QPalette::Active, QPalette::Highlight));
      textColor = Qt::white;
      break;
    // A marked cell keeps the black set above whatever the theme, since the theme's text colour
    // could be light on this fixed yellow.
    case CellLook::marked: painter.fillRect(rect, QColor(255, 255, 0)); break;
    case CellLook::plain:
      painter.fillRect(rect, palette.color(QPalette::Active, QPalette::Base));
      textColor = palette.color(QPalette::Active, QPalette::Text);
      break;
  }
  if (!text.isEmpty()) {
    // IntersectClip keeps any clip the caller already set, so a long text cannot spill into the
    // next cell or past the viewport.
    painter.setClipRect(rect, Qt::IntersectClip);
    painter.setPen(textColor);
    const QFontMetrics metrics(painter.font());
    // The text box is centred in the cell and drawText is then given the baseline. For example, a
    // 20-pixel cell and a 16-pixel font height put the text's top 2 pixels down, and the baseline
    // a further ascent below that.
    const int top = rect.top() + (rect.height() - metrics.height()) / 2;
    painter.drawText(QPoint(rect.left() + 1, top + metrics.ascent()), text);
  }
  painter.restore();
}

void paintGridCell(QPainter& painter, const QRect& rect, const QString& text, CellLook look,
                   const QColor& background) {
  // This is a copy of the application palette: only the copy's Base is set to `background`, so
  // plain cells fill with it while header and selected cells keep the application's colours.
  QPalette palette = QApplication::palette();
  palette.setColor(QPalette::Active, QPalette::Base, background);
  paintGridCellInPalette(painter, rect, text, look, palette);
}

CellLook dataCellLook(int column, const QString& mark, bool selected) {
  // Selection is tested first, so a selected row shows no yellow even in the column that condemned
  // it.
  if (selected) {
    return CellLook::selected;
  }
  if ((column == fromColumn && mark == QLatin1String("From")) ||
      (column == toColumn && mark == QLatin1String("To")) ||
      (column == subjectColumn && mark == QLatin1String("Sub"))) {
    return CellLook::marked;
  }
  return CellLook::plain;
}

QString shownText(const QString& text) {
  // Texts of up to 1000 characters come back whole. Longer ones keep 1000 characters plus "…", or
  // 999 when character 999 (index 999) is the first half of a surrogate pair.
  if (text.size() <= maxShownCharacters) return text;
  // Not cut inside a surrogate pair.
  const qsizetype cut = text.at(maxShownCharacters - 1).isHighSurrogate() ? maxShownCharacters - 1 : maxShownCharacters;
  // The full text stays in the row; only data() passes through here, so cell() and the rules still
  // see every character.
  return text.left(cut) + QChar(0x2026);
}

// ---------------------------------------------------------------------------------------
// Model: the header texts (grid row 0) and one row of five texts per message (grid rows
// 1..N are model rows 0..N-1).

class MessageGridModel : public QAbstractTableModel {
 public:
  using Row = std::array<QString, gridColumns>;

  explicit MessageGridModel(QObject* parent) : QAbstractTableModel(parent) {}

  int rowCount(const QModelIndex& parent = {}) const override {
    // The table is flat: an index with a valid parent has no children.
    return parent.isValid() ? 0 : int(rows.size());
  }
  int columnCount(const QModelIndex& parent = {}) const override {
    return parent.isValid() ? 0 : gridColumns;
  }

  QVariant data(const QModelIndex& index, int role) const override {
    // Only the display role is answered, so the view's default fonts, colours and alignment roles
    // all stay empty; GridDelegate does the painting instead.
    if (!index.isValid() || role != Qt::DisplayRole) {
      return {};
    }
    return shownText(rows[size_t(index.row())][size_t(index.column())]);
  }

  QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 ||
        section >= gridColumns) {
      return {};
    }
    // Qt still takes header texts from here, but GridHeader paints from grid->cell(column, 0),
    // which reads the same array.
    return headers[size_t(section)];
  }

  Qt::ItemFlags flags(const QModelIndex& index) const override {
    // ItemIsEditable is left out, so no cell can be edited even if edit triggers were enabled.
    return index.isValid() ? Qt::ItemIsSelectable | Qt::ItemIsEnabled : Qt::NoItemFlags;
  }

  // `count` is the number of message rows, not grid rows. TMessageGrid::setRowCount(0) arrives as
  // -1 and is clamped to 0, which keeps the header row.
  void setMessageRows(int count) {
    count = std::max(count, 0);
    const int now = int(rows.size());
    if (count > now) {
      // Growing from 3 rows to 5 announces rows 3..4; the new rows start with five empty texts.
      beginInsertRows({}, now, count - 1);
      rows.resize(size_t(count));
      endInsertRows();
    } else if (count < now) {
      // Rows are only ever dropped from the end, so the first `count` rows keep their texts.
      beginRemoveRows({}, count, now - 1);
      rows.resize(size_t(count));
      endRemoveRows();
    }
  }

  QString text(int column, int gridRow) const {
    // Grid row N is the last message: row N-1 of `rows`, which is why the test allows gridRow ==
    // rows.size().
    if (column < 0 || column >= gridColumns || gridRow < 0 || gridRow > int(rows.size())) {
      return {};
    }
    return gridRow == 0 ? headers[size_t(column)] : rows[size_t(gridRow - 1)][size_t(column)];
  }

  void setText(int column, int gridRow, const QString& value) {
    if (column < 0 || column >= gridColumns || gridRow < 0 || gridRow > int(rows.size())) {
      return;
    }
    if (gridRow == 0) {
      headers[size_t(column)] = value;
      // Qt learns of the new header text only through this signal, which repaints grid row 0.
      emit headerDataChanged(Qt::Horizontal, column, column);
    } else {
      rows[size_t(gridRow - 1)][size_t(column)] = value;
      const QModelIndex changed = index(gridRow - 1, column);
      emit dataChanged(changed, changed, {Qt::DisplayRole});
    }
  }

  // Stable sort by the mark in byte order; selection and current cell follow their rows.
  void sortByMark() {
    // The rows are compared through UTF-8 bytes computed once, not through QString's own ordering.
    // Within equal marks, stable_sort keeps each row's earlier order.
    const int count = int(rows.size());
    std::vector<int> order(static_cast<size_t>(count));
    std::vector<QByteArray> keys(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
      order[size_t(i)] = i;
      keys[size_t(i)] = rows[size_t(i)][markColumn].toUtf8();
    }
    std::stable_sort(order.begin(), order.end(),
                     [&](int a, int b) { return keys[size_t(a)] < keys[size_t(b)]; });
    // An order that is still 0,1,2,... means nothing moves; returning here emits no layout signals
    // and leaves selection and current cell untouched.
    if (std::is_sorted(order.begin(), order.end())) {
      return;
    }
    emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    std::vector<int> newPosition(static_cast<size_t>(count));
    std::vector<Row> sorted;
    sorted.reserve(size_t(count));
    for (int i = 0; i < count; ++i) {
      // newPosition maps each old row to its new place. For example, marks "", "To", "", "From"
      // give order 0,2,3,1, so old row 3 ("From") moves to 2 and old row 1 ("To") moves to 3.
      newPosition[size_t(order[size_t(i)])] = i;
      sorted.push_back(std::move(rows[size_t(order[size_t(i)])]));
    }
    rows = std::move(sorted);
    // The persistent indexes hold the selection and the current cell; remapping them through
    // newPosition lets both follow their rows after the sort.
    const QModelIndexList before = persistentIndexList();
    QModelIndexList after;
    after.reserve(before.size());
    for (const QModelIndex& old : before) {
      after.append(index(newPosition[size_t(old.row())], old.column()));
    }
    changePersistentIndexList(before, after);
    emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
  }

 private:
  // These are the texts of grid row 0 at start; setCell(column, 0, ...) replaces them.
  std::array<QString, gridColumns> headers{QStringLiteral("ID"), QStringLiteral("From"),
                                           QStringLiteral("To"), QStringLiteral("Subject"),
                                           QStringLiteral("Remove")};
  std::vector<Row> rows;
};

// ---------------------------------------------------------------------------------------
// View parts

namespace {

// Data rows and the header row share this height, so row 0 looks like one more row of the grid.
constexpr int gridRowHeight = 21;

QColor gridLineColor(const QTableView* view) {
  QStyleOptionViewItem option;
  option.initFrom(view);
  // The style hint returns the line colour as an RGBA integer. The option is filled from the view
  // so the style answers for the view's own palette and state.
  return QColor::fromRgba(
      QRgb(view->style()->styleHint(QStyle::SH_Table_GridLineColor, &option, view)));
}

// Grid row 0: painted like the data cells, as a row of fixed cells separated by the
// grid's lines. It stays the handle for resizing columns; clicking it selects nothing.
class GridHeader : public QHeaderView {
 public:
  explicit GridHeader(TMessageGrid* grid) : QHeaderView(Qt::Horizontal, grid), grid(grid) {}

  // Only the height is fixed; the width stays the one QHeaderView works out from its sections.
  QSize sizeHint() const override { return {QHeaderView::sizeHint().width(), gridRowHeight}; }

 protected:
  void paintSection(QPainter* painter, const QRect& rect, int logicalIndex) const override {
    if (!rect.isValid()) {
      return;
    }
    // The same layout as a data cell: the cell area, then a line right and below.
    QRect cellRect = rect;
    if (grid->showGrid()) {
      // With the grid shown, the cell gives up its last column and row of pixels to the lines
      // drawn to its right and below, as the view does with data cells.
      cellRect.adjust(0, 0, -1, -1);
      painter->save();
      painter->setPen(gridLineColor(grid));
      painter->drawLine(rect.topRight(), rect.bottomRight());
      painter->drawLine(rect.bottomLeft(), rect.bottomRight());
      painter->restore();
    }
    paintGridCellInPalette(*painter, cellRect, grid->cell(logicalIndex, 0), CellLook::header,
                           grid->palette());
  }

 private:
  TMessageGrid* grid;
};

class GridDelegate : public QStyledItemDelegate {
 public:
  explicit GridDelegate(TMessageGrid* grid) : QStyledItemDelegate(grid), grid(grid) {}

  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override {
    // The delegate gets model rows; adding 1 turns one into the grid row that cell(),
    // isRowSelected() and the mark work with.
    const int gridRow = index.row() + 1;
    // The row's selection decides the look, not the cell's own, so all five cells of a selected
    // row are painted alike.
    const CellLook look =
        dataCellLook(index.column(), grid->cell(markColumn, gridRow), grid->isRowSelected(gridRow));
    painter->save();
    // option.font carries the grid's font for this cell, so the text is measured and drawn in the
    // font set by the constructor.
    painter->setFont(option.font);
    paintGridCellInPalette(*painter, option.rect, index.data(Qt::DisplayRole).toString(), look,
                           grid->palette());
    painter->restore();
  }

 private:
  TMessageGrid* grid;
};

}  // namespace

// ---------------------------------------------------------------------------------------
// TMessageGrid

TMessageGrid::TMessageGrid(QWidget* parent)
    : QTableView(parent), gridModel(new MessageGridModel(this)) {
  QFont gridFont = font();
  // Qt tries these families in order and falls back to the default font when none is installed.
  gridFont.setFamilies({QStringLiteral("AR PL UMing TW"), QStringLiteral("AR PL UMing HK"),
                        QStringLiteral("AR PL UMing CN"), QStringLiteral("AR PL Mingti2L Big5"),
                        QStringLiteral("WenQuanYi Micro Hei")});
  gridFont.setPixelSize(13);
  setFont(gridFont);

  // The custom header has to be in place before setModel, so that the column sizing below is
  // applied to it.
  auto* header = new GridHeader(this);
  setHorizontalHeader(header);
  setModel(gridModel);
  setItemDelegate(new GridDelegate(this));

  header->setMinimumSectionSize(0);  // the ID column is 1 pixel wide
  header->setSectionResizeMode(QHeaderView::Interactive);
  header->setStretchLastSection(false);
  // With sections not clickable, a click on row 0 neither selects a column nor sorts.
  header->setSectionsClickable(false);
  header->setHighlightSections(false);
  // The widths of ID, From, To, Subject and Remove, in pixels.
  static constexpr std::array<int, gridColumns> widths{1, 180, 180, 300, 50};
  for (int column = 0; column < gridColumns; ++column) {
    header->resizeSection(column, widths[size_t(column)]);
  }

  QHeaderView* rows = verticalHeader();
  // The vertical header is hidden: a message row has no row handle, and every row is fixed at the
  // same height as row 0.
  rows->hide();
  rows->setMinimumSectionSize(0);
  rows->setDefaultSectionSize(gridRowHeight);
  rows->setSectionResizeMode(QHeaderView::Fixed);
  setCornerButtonEnabled(false);

  setSelectionBehavior(QAbstractItemView::SelectRows);
  // Whole rows are selected, and Ctrl and Shift select several; firstSelectedRow and isRowSelected
  // work on these row selections.
  setSelectionMode(QAbstractItemView::ExtendedSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setWordWrap(false);

  connect(this, &QAbstractItemView::clicked, this,
          [this](const QModelIndex& index) { emit gridClick(index.column(), index.row() + 1); });
  connect(this, &QAbstractItemView::doubleClicked, this,
          [this](const QModelIndex& index) { emit gridDblClick(index.column(), index.row() + 1); });
  // A row's look depends on its selection as a whole: repaint when it changes.
  connect(selectionModel(), &QItemSelectionModel::selectionChanged, viewport(),
          qOverload<>(&QWidget::update));
}

// The header row counts as row 0, so an empty grid reports 1.
int TMessageGrid::rowCount() const { return gridModel->rowCount() + 1; }

void TMessageGrid::setRowCount(int rows) { gridModel->setMessageRows(rows - 1); }

QString TMessageGrid::cell(int column, int row) const { return gridModel->text(column, row); }

void TMessageGrid::setCell(int column, int row, const QString& text) {
  gridModel->setText(column, row, text);
}

int TMessageGrid::gridColumnWidth(int column) const {
  return horizontalHeader()->sectionSize(column);
}

void TMessageGrid::setGridColumnWidth(int column, int width) {
  if (column >= 0 && column < gridColumns) {
    // Column numbers outside 0..4 are ignored, and a negative width becomes 0.
    horizontalHeader()->resizeSection(column, std::max(width, 0));
  }
}

void TMessageGrid::sortByMark() { gridModel->sortByMark(); }

int TMessageGrid::rowAtPoint(const QPoint& point) const {
  const int row = rowAt(point.y());
  // rowAt and columnAt give -1 below the last row or right of the last column, and either makes
  // the answer -1; otherwise the model row is turned into a grid row.
  return row < 0 || columnAt(point.x()) < 0 ? -1 : row + 1;
}

int TMessageGrid::columnAtPoint(const QPoint& point) const {
  // A point below the last message row has no column either, even inside a column's width.
  return rowAt(point.y()) < 0 ? -1 : columnAt(point.x());
}

bool TMessageGrid::isRowSelected(int row) const {
  // Row 0 and rows past N are never selected; this also keeps negative model rows away from the
  // selection model.
  if (row < 1 || row > gridModel->rowCount()) {
    return false;
  }
  // Any selected cell in the row counts.
  return selectionModel()->rowIntersectsSelection(row - 1, {});
}

int TMessageGrid::currentRow() const {
  const QModelIndex current = currentIndex();
  return current.isValid() ? current.row() + 1 : -1;
}

int TMessageGrid::firstSelectedRow() const {
  int first = -1;
  // selectedRows() lists rows in selection order, not necessarily in row order, so the smallest
  // grid row is kept.
  for (const QModelIndex& index : selectionModel()->selectedRows()) {
    if (first < 0 || index.row() + 1 < first) first = index.row() + 1;
  }
  return first;
}
