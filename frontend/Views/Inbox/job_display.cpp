/*
 * Turns jobs into the texts, symbols and pixels of a list. Free functions derive a title, subtitle
 * and symbol name from a job; the list model stores their results as rows, and the delegate paints
 * from those rows through item roles. Sync compares the app's current jobs with the stored rows
 * and tells views of removals, insertions and changes, falling back to a reset when the order
 * differs. The delegate keeps wrapped titles, cut subtitles and state pixmaps between paints, so
 * repainting an unchanged row at the same width measures little.
 */
#include "Views/Inbox/job_display.h"

#include <QApplication>
#include <QDateTime>
#include <QHBoxLayout>
#include <QPainter>
#include <QProgressBar>
#include <QTextBoundaryFinder>
#include <QTextLayout>
#include <QUrl>
#include <QVBoxLayout>
#include <cmath>
#include <string_view>
#include <unordered_set>

#include "App/app_model.h"
#include "Util/fmt.h"
#include "Util/labels.h"
#include "Views/components.h"
#include "Views/theme.h"

namespace orvane::app {
namespace {

// The first n user-perceived characters of the text.
QString FirstGraphemes(const QString& text, int n) {
  // Counting by grapheme keeps an emoji or a letter with combining marks whole, though it may span
  // several QChars. The finder returns -1 once it is past the end, so a text shorter than n, or an
  // empty one, comes back unchanged.
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
  int count = 0;
  qsizetype at = 0;
  while (count < n) {
    qsizetype next = finder.toNextBoundary();
    if (next < 0) return text;
    at = next;
    ++count;
  }
  return text.left(at);
}

}  // namespace

QString DisplayTitle(const Job& job) {
  // The result's title counts only for a finished or duplicate job; in other states a result that
  // is already there is passed over in favour of the job's own title, then its link, then its
  // text.
  if (job.result && !job.result->title.empty() &&
      (job.state == jobs::State::Done || job.state == jobs::State::Duplicate)) {
    return QString::fromStdString(job.result->title);
  }
  if (!job.title.empty()) return QString::fromStdString(job.title);
  if (!job.url.empty()) {
    QString url = QString::fromStdString(job.url);
    QString host = Fmt::Host(url);
    if (host.isEmpty()) return url;
    // Only host and decoded path are shown, so a query or fragment is dropped: a path of /a%20b
    // followed by a query reads as the host and then /a b.
    return host + QUrl(url).path(QUrl::FullyDecoded);
  }
  if (!job.text.empty()) return FirstGraphemes(QString::fromStdString(job.text), 60);
  return QStringLiteral("新任务");
}

std::optional<JobStep> RunningStep(const Job& job) {
  // Searched from the back, so when several steps are marked running the latest in the list wins.
  // The step is returned as a copy and does not depend on the job's lifetime.
  for (auto it = job.steps.rbegin(); it != job.steps.rend(); ++it) {
    if (it->state == jobs::StepState::Running) return *it;
  }
  return std::nullopt;
}

QString JobSubtitle(const AppModel& model, const Job& job) {
  const auto& s = job.state.Known();
  // A state this program has no value for still gets a text, from the label function. Cancelled
  // and interrupted jobs leave the switch and end at the same label.
  if (!s) return QString::fromStdString(Labels::JobState(job.state));
  switch (*s) {
    case jobs::State::Queued:
      return QStringLiteral("排队中");
    case jobs::State::Running: {
      auto step = RunningStep(job);
      return (step ? QString::fromStdString(Labels::Step(step->name)) : QStringLiteral("处理中")) +
             QStringLiteral("…");
    }
    case jobs::State::Done: {
      if (!job.result) return QStringLiteral("已收藏");
      QStringList parts;
      parts << QString::fromStdString(model.CategoryName(job.result->category, job.result->categoryName));
      if (job.result->wordCount > 0) parts << Fmt::Words(job.result->wordCount);
      // Input and output tokens are shown as one sum, and a zero part is left out. A done job with
      // 1200 words and no tokens therefore shows category and words here, while ZeroTokenPill adds
      // the pill that speaks of the tokens.
      int64_t tokens = job.tokensIn + job.tokensOut;
      if (tokens > 0) parts << Fmt::Compact(tokens) + QStringLiteral(" tokens");
      return parts.join(QStringLiteral(" · "));
    }
    case jobs::State::Duplicate:
      if (!job.result) return QStringLiteral("已收藏过");
      return QStringLiteral("已收藏过 · #") + QString::number(job.result->seq);
    case jobs::State::Failed:
      return job.error.empty() ? QStringLiteral("失败") : QString::fromStdString(job.error);
    case jobs::State::NeedsDecision:
      if (!job.decision) return QStringLiteral("需要你决定");
      return QString::fromStdString(job.decision->prompt);
    case jobs::State::Cancelled:
    case jobs::State::Interrupted:
      break;
  }
  return QString::fromStdString(Labels::JobState(job.state));
}

std::string StateSymbol(const Term<jobs::State>& state) {
  constexpr const char* kOther = "exclamationmark.arrow.triangle.2.circlepath";
  if (!state.Known()) return kOther;
  switch (*state.Known()) {
    case jobs::State::Running:
      // The empty name is a signal, not a missing symbol: callers test for it or for the running
      // state and draw a moving indicator instead.
      return {};
    case jobs::State::Queued:
      return "clock";
    case jobs::State::Done:
      return "checkmark.circle.fill";
    case jobs::State::Duplicate:
      return "doc.on.doc.fill";
    case jobs::State::Failed:
      return "xmark.octagon.fill";
    case jobs::State::NeedsDecision:
      return "questionmark.bubble.fill";
    case jobs::State::Cancelled:
      return "slash.circle";
    case jobs::State::Interrupted:
      return kOther;
  }
  return kOther;
}

JobStateIcon::JobStateIcon(const Term<jobs::State>& state, QWidget* parent) : QWidget(parent) {
  setFixedSize(20, 20);
  auto* box = new QHBoxLayout(this);
  box->setContentsMargins(0, 0, 0, 0);
  symbol_ = new QLabel(this);
  symbol_->setAlignment(Qt::AlignCenter);
  spinner_ = new QProgressBar(this);
  // A range of 0 to 0 puts the progress bar in its busy mode, which moves without a value.
  spinner_->setRange(0, 0);
  spinner_->setTextVisible(false);
  spinner_->setFixedSize(16, 6);
  box->addWidget(symbol_, 0, Qt::AlignCenter);
  box->addWidget(spinner_, 0, Qt::AlignCenter);
  SetState(state);
}

void JobStateIcon::SetState(const Term<jobs::State>& state) {
  // The drawn_ flag lets the constructor's first call through even if the given state equals the
  // default value of state_; without it the label and spinner would never be set up for that
  // state.
  if (drawn_ && state == state_) return;
  drawn_ = true;
  state_ = state;
  std::string symbol = StateSymbol(state);
  spinner_->setVisible(symbol.empty());
  symbol_->setVisible(!symbol.empty());
  QColor color = state == jobs::State::Done            ? Theme::Green()
                 : state == jobs::State::Duplicate     ? Theme::Blue()
                 : state == jobs::State::Failed        ? Theme::Red()
                 : state == jobs::State::NeedsDecision ? Theme::Orange()
                                                       : Theme::Secondary();
  if (!symbol.empty()) symbol_->setPixmap(Theme::SymbolPixmap(symbol, 16, color));
  setAccessibleName(QString::fromStdString(Labels::JobState(state)));
}

bool ZeroTokenPill(const Job& job) {
  return job.state == jobs::State::Done && job.tokensIn + job.tokensOut == 0;
}

QString OneLine(QString text) {
  // The pair goes first so that a Windows line end becomes one space; replacing the single
  // characters first would turn it into two.
  text.replace(QStringLiteral("\r\n"), QStringLiteral(" "));
  for (QChar c : {QChar(u'\n'), QChar(u'\r'), QChar(QChar::LineSeparator), QChar(QChar::ParagraphSeparator)})
    text.replace(c, QLatin1Char(' '));
  return text;
}

// ---- the list model ----

JobListModel::JobListModel(const AppModel& app, std::function<bool(const Job&)> admits, QObject* parent)
    : QAbstractListModel(parent), app_(app), admits_(std::move(admits)) {}

int JobListModel::rowCount(const QModelIndex& parent) const {
  // The list is flat: only the invalid root index has children.
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant JobListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= static_cast<int>(rows_.size())) return {};
  const Row& r = rows_[static_cast<size_t>(index.row())];
  switch (role) {
    case IDRole:
      return QString::fromStdString(r.id);
    case StateRole:
      // The state travels as its text, which the delegate turns back into a term, so a state
      // without a known value survives the trip through QVariant.
      return QString::fromStdString(r.state.Text());
    case Qt::DisplayRole:
    case TitleRole:
      return r.title;
    case SubtitleRole:
      return r.subtitle;
    case ZeroTokenRole:
      return r.zeroTokens;
    case CreatedRole:
      return QVariant::fromValue<qint64>(r.createdAt);
    default:
      return {};
  }
}

// Everything a row displays, apart from its age, is worked out here once, so data() only hands out
// stored values. The revision is kept beside them for the next Sync to compare.
JobListModel::Row JobListModel::Make(const Job& job, uint64_t revision) const {
  return Row{job.id,
             job.state,
             OneLine(DisplayTitle(job)),
             OneLine(JobSubtitle(app_, job)),
             ZeroTokenPill(job),
             job.createdAt,
             revision};
}

int JobListModel::RowOf(const std::string& id) const {
  auto it = index_.find(id);
  return it == index_.end() ? -1 : it->second;
}

void JobListModel::Sync(bool all) {
  // Only the rows of jobs that changed since their row was made are made again (a revision of
  // 0 is unknown and always made).
  std::vector<Row> next;
  next.reserve(rows_.size() + 16);
  for (const Job& job : app_.Jobs()) {
    if (!admits_(job)) continue;
    uint64_t revision = app_.JobRevision(job.id);
    // Asking for all rows, or an unknown revision, skips the lookup and forces Make. This matters
    // because the subtitle also holds a category name taken from the app model, not just the job's
    // own data. The lookup relies on index_ still matching rows_, so this pass must finish before
    // any row is moved.
    int old = all || revision == 0 ? -1 : RowOf(job.id);
    if (old >= 0 && rows_[static_cast<size_t>(old)].revision == revision) {
      next.push_back(rows_[static_cast<size_t>(old)]);
    } else {
      next.push_back(Make(job, revision));
    }
  }
  auto reindex = [this] {
    index_.clear();
    index_.reserve(rows_.size());
    running_ = 0;
    for (size_t i = 0; i < rows_.size(); ++i) {
      index_.emplace(rows_[i].id, static_cast<int>(i));
      running_ += rows_[i].state == jobs::State::Running ? 1 : 0;
    }
  };
  // The views point into the ids held by next, so the set may be used only until rows are moved
  // out of next further down.
  std::unordered_set<std::string_view> wanted;
  wanted.reserve(next.size());
  for (const Row& r : next) wanted.insert(r.id);

  // Rows whose job left the list go, run by run from the bottom.
  for (int i = static_cast<int>(rows_.size()) - 1; i >= 0 && !all;) {
    if (wanted.contains(rows_[static_cast<size_t>(i)].id)) {
      --i;
      continue;
    }
    // Going upwards keeps the positions still to be visited valid after an erase. With rows A B C
    // D and only A and D wanted, last is 2, i stops at 0, and rows 1 to 2 go in one removal.
    int last = i;
    while (i >= 0 && !wanted.contains(rows_[static_cast<size_t>(i)].id)) --i;
    beginRemoveRows({}, i + 1, last);
    rows_.erase(rows_.begin() + i + 1, rows_.begin() + last + 1);
    endRemoveRows();
  }
  // The rows that stay must stand in the jobs' order; anything else is drawn afresh.
  size_t kept = 0;
  // Counts how many of the remaining rows are met in order while walking next. Rows A B C against
  // A X B C give 3, so X can simply be inserted; against B A C the count stops at 1 and the model
  // is reset.
  for (const Row& r : next) {
    if (kept < rows_.size() && rows_[kept].id == r.id) ++kept;
  }
  if (all || kept != rows_.size()) {
    beginResetModel();
    rows_ = std::move(next);
    reindex();
    endResetModel();
    return;
  }
  // New jobs come in runs where they stand; changed rows are told of in runs.
  int at = 0;
  int changedFrom = -1;
  auto flushChanged = [&](int upTo) {
    // upTo is exclusive: a run that began at row 2 and is flushed at 5 reports rows 2 to 4.
    if (changedFrom >= 0) emit dataChanged(index(changedFrom), index(upTo - 1));
    changedFrom = -1;
  };
  for (size_t n = 0; n < next.size();) {
    if (at < static_cast<int>(rows_.size()) && rows_[static_cast<size_t>(at)].id == next[n].id) {
      Row& row = rows_[static_cast<size_t>(at)];
      if (!(row == next[n])) {
        row = std::move(next[n]);
        if (changedFrom < 0) changedFrom = at;
      } else {
        flushChanged(at);
      }
      ++at;
      ++n;
      continue;
    }
    // Pending changes are reported before the insertion, because the run must be contiguous and
    // would otherwise take in the new rows as well.
    flushChanged(at);
    size_t from = n;
    // Gathers new jobs until the row now at this position turns up, or to the end of next once the
    // old rows are used up. The order check above guarantees that each remaining row is met, so
    // none is overtaken.
    while (n < next.size() &&
           !(at < static_cast<int>(rows_.size()) && rows_[static_cast<size_t>(at)].id == next[n].id))
      ++n;
    int count = static_cast<int>(n - from);
    beginInsertRows({}, at, at + count - 1);
    rows_.insert(rows_.begin() + at,
                 std::make_move_iterator(next.begin() + static_cast<std::ptrdiff_t>(from)),
                 std::make_move_iterator(next.begin() + static_cast<std::ptrdiff_t>(n)));
    endInsertRows();
    at += count;
  }
  flushChanged(at);
  // Insertions and removals shift positions, so the id lookup and the count of running rows are
  // rebuilt once, after the last change.
  reindex();
}

// ---- the row ----

namespace {
// Distances in logical pixels shared by the layout, the size hint and painting; changing one moves
// all three together. kMinGap is added to kSpacing between the text and the age.
constexpr int kPadH = 8;
constexpr int kPadV = 4;
constexpr int kIcon = 20;
constexpr int kSpacing = 10;
constexpr int kMinGap = 4;
constexpr int kLineGap = 3;
constexpr int kPillGap = 6;
const QString kPillText = QStringLiteral("0 token");

// Lays the title out on at most two lines; the second is cut with an ellipsis when the title
// needs more. Returns the lines' texts.
QStringList TitleLines(const QString& title, const QFont& font, double width) {
  QTextLayout layout(title, font);
  QTextOption opt;
  opt.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(opt);
  layout.beginLayout();
  QStringList out;
  while (out.size() < 2) {
    QTextLine line = layout.createLine();
    if (!line.isValid()) break;
    // The width must be set before the line's text length is read, as it decides where the line
    // breaks.
    line.setLineWidth(width);
    if (out.size() == 1) {
      // The second line receives the whole rest of the title, not just what the layout would place
      // there, so the ellipsis appears exactly when that rest is too wide.
      out << QFontMetricsF(font).elidedText(title.mid(line.textStart()), Qt::ElideRight, width);
      break;
    }
    out << title.mid(line.textStart(), line.textLength());
  }
  layout.endLayout();
  return out;
}

QSizeF PillSize(const QFont& font) {
  // The text is drawn centred in this box, so the extra space splits into 7 pixels left and right
  // and 2 above and below.
  QFontMetricsF fm(font);
  return {fm.horizontalAdvance(kPillText) + 14, fm.height() + 4};
}

}  // namespace

JobRowDelegate::JobRowDelegate(QObject* parent)
    : QStyledItemDelegate(parent), caption_(Fonts::Caption()), caption2_(Fonts::Caption2()) {
  // The same font objects serve measuring and painting. Painting with another font would let text
  // that was wrapped and cut to fit run past its space.
  title_ = QApplication::font();
  title_.setPixelSize(13);
  title_.setWeight(QFont::Medium);
  pill_ = QApplication::font();
  pill_.setPixelSize(11);
  pill_.setWeight(QFont::Medium);
}

QColor JobRowDelegate::SubtitleColor(const Term<jobs::State>& state) {
  if (state == jobs::State::Failed) return Theme::Red();
  if (state == jobs::State::NeedsDecision) return Theme::Orange();
  return Theme::Secondary();
}

QColor JobRowDelegate::AgeColor() { return Theme::Tertiary(); }

QRect JobRowDelegate::IconRect(const QRect& row) {
  // The symbol stands beside the title's first line, wherever the block of lines sits.
  return {row.left() + kPadH, row.top(), kIcon, row.height()};
}

JobRowDelegate::Layout JobRowDelegate::LayoutOf(const QRect& row, const QModelIndex& index) const {
  Layout l;
  l.ageText =
      Fmt::Relative(index.data(JobListModel::CreatedRole).toLongLong(), QDateTime::currentSecsSinceEpoch());
  QFontMetricsF age(caption2_);
  double ageWidth = age.horizontalAdvance(l.ageText);
  QRectF r = QRectF(row).adjusted(kPadH, kPadV, -kPadH, -kPadV);
  l.icon = QRectF(r.left(), r.top(), kIcon, kIcon);
  l.age = QRectF(r.right() - ageWidth, r.top(), ageWidth, age.height());
  double left = r.left() + kIcon + kSpacing;
  // For a row 300 wide starting at 0 with an age 30 wide, the age begins at 262 and the text runs
  // from 38 to 248, so it is 210 wide. The lower bound of 1 keeps the width positive in a very
  // narrow row.
  l.text = QRectF(left, r.top(), std::max(1.0, l.age.left() - kSpacing - kMinGap - left), r.height());
  return l;
}

QSize JobRowDelegate::sizeHint(const QStyleOptionViewItem& /*option*/, const QModelIndex& /*index*/) const {
  // Every row has room for two title lines and the second line, so a list of thousands of jobs
  // is laid out without measuring a single title.
  QFontMetricsF tm(title_);
  // The taller of caption and pill is reserved whether or not the row has a pill, which keeps the
  // height equal for every row. With a title spacing of 16 and a second line of 17 the height is 8
  // + 32 + 3 + 17 = 60.
  double second = std::max(QFontMetricsF(caption_).height(), PillSize(pill_).height());
  double h = kPadV * 2 + 2 * tm.lineSpacing() + kLineGap + second;
  return {0, static_cast<int>(std::ceil(h))};
}

const JobRowDelegate::Drawn& JobRowDelegate::DrawnOf(const QModelIndex& index, double width) const {
  // Only the rows painted are kept; a list scrolled end to end starts the store over.
  constexpr qsizetype kKept = 512;
  QString id = index.data(JobListModel::IDRole).toString();
  QString title = index.data(JobListModel::TitleRole).toString();
  QString subtitle = index.data(JobListModel::SubtitleRole).toString();
  bool pill = index.data(JobListModel::ZeroTokenRole).toBool();
  auto it = drawn_.find(id);
  // Comparing the inputs makes a stored entry expire by itself when the title, subtitle, pill or
  // width changes. The width also depends on the age text, so a longer age can cause a new layout.
  // The subtitle is compared with its uncut source, as the stored one may end in an ellipsis.
  if (it != drawn_.end() && it->width == width && it->pill == pill && it->title == title &&
      it->source == subtitle) {
    return *it;
  }
  if (it == drawn_.end()) {
    // Clearing invalidates references handed out earlier, so a caller must be done with one result
    // before asking for another row.
    if (drawn_.size() >= kKept) drawn_.clear();
    it = drawn_.insert(id, Drawn{});
  }
  Drawn& d = *it;
  d.width = width;
  d.pill = pill;
  d.lines = TitleLines(title, title_, width);
  // The pill's place is taken from the subtitle before it is cut: at a width of 210 with a pill 56
  // wide, 148 remains for the text.
  double room = pill ? width - PillSize(pill_).width() - kPillGap : width;
  d.subtitle = QFontMetricsF(caption_).elidedText(subtitle, Qt::ElideRight, std::max(0.0, room));
  d.title = std::move(title);
  d.source = std::move(subtitle);
  return d;
}

QString JobRowDelegate::ShownSubtitle(const QModelIndex& index, int rowWidth) const {
  // Uses the same layout and store as painting, so it gives the text painted in a row of that
  // width. The height of 60 is arbitrary, since only the text's width is read.
  return DrawnOf(index, LayoutOf(QRect(0, 0, rowWidth, 60), index).text.width()).subtitle;
}

const QPixmap& JobRowDelegate::Symbol(const Term<jobs::State>& state) const {
  // Drawing a symbol means laying out a glyph: made once per state, not once per row painted.
  auto [it, added] = symbols_.try_emplace(state.Text());
  if (added) {
    QColor color = state == jobs::State::Done            ? Theme::Green()
                   : state == jobs::State::Duplicate     ? Theme::Blue()
                   : state == jobs::State::Failed        ? Theme::Red()
                   : state == jobs::State::NeedsDecision ? Theme::Orange()
                                                         : Theme::Secondary();
    it->second = Theme::SymbolPixmap(StateSymbol(state), 16, color);
  }
  return it->second;
}

void JobRowDelegate::paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  p->save();
  p->setClipRect(option.rect, Qt::IntersectClip);
  if (option.state & QStyle::State_Selected) {
    // A light tint marks the selected row, so its coloured second line and pill stay readable.
    QColor tint = Theme::Accent();
    tint.setAlpha(46);
    p->fillRect(option.rect, tint);
  }
  Layout l = LayoutOf(option.rect, index);
  auto state = Term<jobs::State>::FromText(index.data(JobListModel::StateRole).toString().toStdString());
  QColor text = option.palette.color(QPalette::Text);

  // The title on up to two lines, then the second line: the block stands centred in the row.
  QFontMetricsF tm(title_);
  QFontMetricsF cm(caption_);
  QSizeF pill = PillSize(pill_);
  double lineHeight = std::max(cm.height(), pill.height());
  const Drawn& drawn = DrawnOf(index, l.text.width());
  const QStringList& lines = drawn.lines;
  double block = static_cast<double>(lines.size()) * tm.lineSpacing() + kLineGap + lineHeight;
  // In a row 60 high with one title line, using the sizes 16 and 17, the block is 36 of the 52
  // available and starts 8 lower. A block that is too tall starts at the top rather than above it.
  double y = l.text.top() + std::max(0.0, (l.text.height() - block) / 2);
  // The state, beside the title's first line: a symbol, or a turning arc while the job runs.
  l.icon.moveTop(y + (tm.lineSpacing() - kIcon) / 2);
  if (state == jobs::State::Running) {
    QRectF arc = QRectF(0, 0, 12, 12);
    arc.moveCenter(l.icon.center());
    p->setRenderHint(QPainter::Antialiasing);
    p->setPen(QPen(Theme::Secondary(), 2, Qt::SolidLine, Qt::RoundCap));
    // Qt takes arc angles in sixteenths of a degree, counted anticlockwise, so the minus sign
    // turns the arc clockwise. Each phase adds 30 degrees and twelve make a full turn, so the wrap
    // does not show; phase 3 starts at -90 degrees.
    p->drawArc(arc, -(phase_ % 12) * 30 * 16, 270 * 16);
  } else {
    const QPixmap& symbol = Symbol(state);
    // The size in logical pixels, not the pixmap's raw size, keeps the symbol centred on
    // high-density screens.
    QSizeF size = symbol.deviceIndependentSize();
    p->drawPixmap(QPointF(l.icon.center().x() - size.width() / 2, l.icon.center().y() - size.height() / 2),
                  symbol);
  }

  p->setFont(title_);
  p->setPen(text);
  for (const QString& line : lines) {
    p->drawText(QPointF(l.text.left(), y + tm.ascent()), line);
    y += tm.lineSpacing();
  }
  y += kLineGap;

  // The second line and, for a done job that used no tokens, the pill.
  const QString& sub = drawn.subtitle;
  p->setFont(caption_);
  p->setPen(SubtitleColor(state));
  // Centres the caption within the shared line height; drawText at a point expects the baseline,
  // hence the added ascent.
  double baseline = y + (lineHeight - cm.height()) / 2 + cm.ascent();
  p->drawText(QPointF(l.text.left(), baseline), sub);
  if (index.data(JobListModel::ZeroTokenRole).toBool()) {
    // The pill follows the subtitle's actual end instead of the right edge. DrawnOf cut the
    // subtitle with this width and gap in mind, and an empty subtitle needs no gap.
    double x = l.text.left() + cm.horizontalAdvance(sub) + (sub.isEmpty() ? 0 : kPillGap);
    QRectF box(x, y + (lineHeight - pill.height()) / 2, pill.width(), pill.height());
    QColor green = Theme::Green();
    QColor fill = green;
    fill.setAlphaF(0.13F);
    p->setRenderHint(QPainter::Antialiasing);
    p->setPen(Qt::NoPen);
    p->setBrush(fill);
    p->drawRoundedRect(box, 8, 8);
    p->setFont(pill_);
    p->setPen(green);
    p->drawText(box, Qt::AlignCenter, kPillText);
  }

  // The age, dimmed, at the top right.
  p->setFont(caption2_);
  p->setPen(AgeColor());
  p->drawText(QPointF(l.age.left(), l.age.top() + QFontMetricsF(caption2_).ascent()), l.ageText);
  p->restore();
}

}  // namespace orvane::app
