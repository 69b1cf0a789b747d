/*
 * Shows model token usage over a chosen number of days: figure tiles, a stacked daily chart, two
 * ranked breakdowns and an estimate of tokens saved. Showing the screen, picking a period or a new
 * usage revision leads to Load, which asks the core for a summary; the answer is stored and Show
 * paints it. Revision changes go through Evaluate, which spaces requests out, while the first two
 * load at once. The generation counter ties these paths together: a callback whose number is out
 * of date does nothing. The widgets for a summary are built on the first one and refilled in place
 * afterwards, so the last summary stays on screen while a new one loads.
 */
#include "Views/Usage/usage_view.h"

#include <QBarCategoryAxis>
#include <QBarSet>
#include <QButtonGroup>
#include <QCategoryAxis>
#include <QChart>
#include <QChartView>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QJsonObject>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSettings>
#include <QStackedBarSeries>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <map>

#include "App/app_model.h"
#include "Util/fmt.h"
#include "Util/labels.h"
#include "Util/qt_text.h"
#include "Views/Library/row_text.h"
#include "Views/Settings/settings_parts.h"
#include "Views/components.h"

namespace orvane::app {

namespace {

// The constructor reads the period back under this key and SetDays writes it, so a changed key
// makes the saved choice fall back to 30 days.
constexpr const char* kDaysKey = "usage.days";
const QColor kOrange(0xf5, 0x9e, 0x0b);
const QColor kGreen(0x16, 0xa3, 0x4a);

QLabel* Title(const QString& text, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  QFont f = l->font();
  f.setBold(true);
  l->setFont(f);
  return l;
}

// A thin capsule whose filled part is the given share of the width, at least 3 points.
class Bar : public QWidget {
 public:
  Bar(double share, QWidget* parent) : QWidget(parent), share_(share) { setFixedHeight(4); }
  void SetShare(double share) {
    // An unchanged share asks for no repaint, which matters because every new summary sets all
    // rows again.
    if (share == share_) return;
    share_ = share;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor c = rowtext::Accent();
    c.setAlphaF(0.75);
    p.setBrush(c);
    p.setPen(Qt::NoPen);
    // The floor keeps tiny shares visible: at 200 points wide, a share of 0.01 would fill 2 points
    // and is drawn as 3. A share of zero shows the same 3 points.
    double w = std::max(3.0, width() * share_);
    p.drawRoundedRect(QRectF(0, 0, w, height()), 2, 2);
  }

 private:
  double share_;
};

// Nice round steps for the y axis: 1, 2 or 5 times a power of ten.
double NiceStep(double max, int ticks) {
  // Whole tokens only: a step below one would write the same label twice.
  if (max <= ticks) return 1;
  // For a max of 1234 and 4 ticks, raw is 308.5 and mag is 100; 100 and 200 are too small, so the
  // step is 500.
  double raw = max / ticks;
  double mag = std::pow(10, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 5.0, 10.0}) {
    if (raw <= m * mag) return m * mag;
  }
  // By arithmetic raw stays below ten times mag, so the loop returns first; this covers rounding
  // in log10 and pow.
  return 10 * mag;
}

}  // namespace

// ---- the daily chart ----

DayChartView::DayChartView(QChart* chart, size_t days, std::vector<std::pair<size_t, QString>> labels,
                           QWidget* parent)
    : QChartView(chart, parent), days_(std::max<size_t>(1, days)), labels_(std::move(labels)) {
  // Room below the plot for the dates this view writes.
  QFontMetricsF fm(font());
  // This replaces the zero margins ShowChart gives the chart, so it has to run after them. The 6
  // extra points cover the gap of 4 that Labels leaves under the plot.
  chart->setMargins(QMargins(0, 0, 0, static_cast<int>(std::ceil(fm.height())) + 6));
}

void DayChartView::SetLabels(size_t days, std::vector<std::pair<size_t, QString>> labels) {
  // At least one day, because Labels divides the plot's width by this number.
  days_ = std::max<size_t>(1, days);
  labels_ = std::move(labels);
  update();
}

// Works the places out anew from the current plot area on each call, so a resize needs no
// bookkeeping. It relies on labels_ being in ascending day order, as DayLabels makes them.
std::vector<std::pair<QRectF, QString>> DayChartView::Labels() const {
  QRectF plot = chart()->plotArea();
  QFontMetricsF fm(font());
  double slot = plot.width() / static_cast<double>(days_);
  std::vector<std::pair<QRectF, QString>> out;
  // From today backwards: a date that would touch the one to its right is left out, so a narrow
  // chart shows fewer dates rather than dates on top of each other.
  for (auto it = labels_.rbegin(); it != labels_.rend(); ++it) {
    const auto& [index, text] = *it;
    // The middle of the day's slot: with a plot 700 wide and 7 days a slot is 100, so day 6 is
    // centred 650 from the left edge.
    double centre = plot.left() + (static_cast<double>(index) + 0.5) * slot;
    double w = fm.horizontalAdvance(text);
    double x = std::clamp(centre - w / 2, plot.left() - slot / 2, plot.right() + slot / 2 - w);
    QRectF r(x, plot.bottom() + 4, w, fm.height());
    // The comparison is with the last date kept, not the last one looked at, so a skipped date
    // does not push out the next one. A space's width must remain between neighbours.
    if (!out.empty() && r.right() + fm.horizontalAdvance(QLatin1Char(' ')) > out.back().first.left())
      continue;
    out.emplace_back(r, text);
  }
  // The dates were gathered right to left; callers get them left to right.
  std::reverse(out.begin(), out.end());
  return out;
}

void DayChartView::drawForeground(QPainter* p, const QRectF& rect) {
  QChartView::drawForeground(p, rect);
  QFontMetricsF fm(font());
  p->save();
  p->setFont(font());
  p->setPen(palette().color(QPalette::PlaceholderText));
  // Drawing text at a point places its baseline there, so the ascent is added to bring the text's
  // top to the rectangle's top.
  for (const auto& [r, text] : Labels()) p->drawText(QPointF(r.left(), r.top() + fm.ascent()), text);
  p->restore();
}

// Takes the points in the pairs Points makes, two for each day. The spacing is a seventh of the
// days, rounded up: 30 days give a date every 5 days (indexes 4, 9, 14, 19, 24, 29), 90 days one
// every 13, and 7 days one each.
std::vector<std::pair<size_t, QString>> UsageView::DayLabels(const std::vector<Point>& points) {
  // Every few days carry their date, counted back from today, so today always has one.
  size_t count = points.size() / 2, every = std::max<size_t>(1, (count + 6) / 7);
  std::vector<std::pair<size_t, QString>> out;
  for (size_t day = 0; day < count; ++day) {
    if ((count - 1 - day) % every == 0)
      out.emplace_back(day, points[day * 2].day.toString(QStringLiteral("MM-dd")));
  }
  return out;
}

// Gives two points for each day, input before output, oldest day first and today last. DayLabels
// and ShowChart index by this layout (day i is at 2i and 2i + 1), so a change to the order or the
// number per day must reach them too.
std::vector<UsageView::Point> UsageView::Points(const UsageSummary& s, int64_t days, QDate today) {
  // The map points into the summary's own buckets, so it must not outlive this call.
  std::map<QString, const UsageBucket*> byKey;
  for (const UsageBucket& b : s.byDay) byKey[Q(b.key)] = &b;  // a later bucket with the same key wins
  std::vector<Point> out;
  for (int64_t offset = days - 1; offset >= 0; --offset) {
    QDate d = today.addDays(-offset);
    // A day that is no valid date adds no pair, which is why the day count is taken from the size
    // of the result.
    if (!d.isValid()) continue;
    auto it = byKey.find(d.toString(QStringLiteral("yyyy-MM-dd")));
    const UsageBucket* b = it == byKey.end() ? nullptr : it->second;
    // A day without a bucket still gets its two points, with zero tokens, so the chart has no gaps
    // in its days.
    out.push_back({d, QStringLiteral("输入"), b ? b->promptTokens : 0});
    out.push_back({d, QStringLiteral("输出"), b ? b->completionTokens : 0});
  }
  return out;
}

// Sorts a copy by input plus output, largest first. The sort is stable, so buckets with equal
// totals keep the order they came in and rows do not swap places between refreshes without cause.
std::vector<UsageBucket> UsageView::Ranked(const std::vector<UsageBucket>& buckets) {
  std::vector<UsageBucket> out = buckets;
  std::stable_sort(out.begin(), out.end(), [](const UsageBucket& a, const UsageBucket& b) {
    return a.promptTokens + a.completionTokens > b.promptTokens + b.completionTokens;
  });
  return out;
}

// The estimate for the collected items less the tokens really used, never below zero. With nothing
// collected the estimate is zero, and so is the result.
int64_t UsageView::Saved(const UsageJobs& jobs) {
  return std::max<int64_t>(0, jobs.collected * kTavrinPerEvent - (jobs.tokensIn + jobs.tokensOut));
}

// One ranked breakdown card; its rows are kept and refilled as the buckets change.
class UsageBreakdown : public QWidget {
 public:
  // With roles set, the bucket keys are role names that go through Labels::Role before they are
  // shown; otherwise the key itself is the label.
  UsageBreakdown(const QString& title, bool roles, QWidget* parent)
      : QWidget(parent), title_(title), roles_(roles) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    QWidget* card = settings::Card(14, this, &rows_);
    rows_->setSpacing(10);
    rows_->addWidget(Title(title, card));
    none_ = new QLabel(QStringLiteral("暂无"), card);
    none_->setStyleSheet(QStringLiteral("color: palette(mid);"));
    rows_->addWidget(none_);
    outer->addWidget(card);
  }

  // Shows the buckets largest first; the texts shown are appended to shown.
  void Set(const std::vector<UsageBucket>& buckets, QStringList& shown) {
    shown << title_;
    std::vector<UsageBucket> ranked = UsageView::Ranked(buckets);
    // Starting at 1 keeps the division below defined when every bucket has zero tokens. With
    // totals of 300 and 100 the bars get shares of 1 and about 0.33.
    int64_t scale = 1;
    for (const UsageBucket& b : ranked) scale = std::max(scale, b.promptTokens + b.completionTokens);
    none_->setVisible(ranked.empty());
    if (ranked.empty()) shown << QStringLiteral("暂无");
    // Rows are added or removed only at the end, so the rest keep their widgets. Deleting a row's
    // widget deletes the labels and bar inside it, so its entry must go at the same time.
    while (lines_.size() > ranked.size()) {
      delete lines_.back().widget;
      lines_.pop_back();
    }
    while (lines_.size() < ranked.size()) lines_.push_back(MakeRow());
    for (size_t i = 0; i < ranked.size(); ++i) {
      const UsageBucket& b = ranked[i];
      Row& row = lines_[i];
      int64_t total = b.promptTokens + b.completionTokens;
      QString label = roles_ ? Q(Labels::Role(b.key)) : Q(b.key);
      row.name->setText(label);
      // The name may get less room than it needs, so the tooltip carries all of it.
      row.name->setToolTip(label);
      row.total->setText(Fmt::Compact(total));
      row.bar->SetShare(static_cast<double>(total) / static_cast<double>(scale));
      row.caption->setText(QString::number(b.calls) + QStringLiteral(" 次调用 · 输入 ") +
                           Fmt::Compact(b.promptTokens) + QStringLiteral(" · 输出 ") +
                           Fmt::Compact(b.completionTokens));
      shown << label + QLatin1Char('|') + Fmt::Compact(total);
    }
  }

 private:
  // Plain pointers into one row: the card owns the row's widget, and that widget owns the rest.
  struct Row {
    QWidget* widget;
    QLabel* name;
    QLabel* total;
    Bar* bar;
    QLabel* caption;
  };

  Row MakeRow() {
    // The card is not kept as a member; the note's parent leads back to it.
    QWidget* card = none_->parentWidget();
    Row r{};
    r.widget = new QWidget(card);
    auto* rv = new QVBoxLayout(r.widget);
    rv->setContentsMargins(0, 0, 0, 0);
    rv->setSpacing(4);
    auto* line = new QHBoxLayout();
    r.name = new QLabel(r.widget);
    // Keys are shown as they are; without this a label could take one that looks like markup for
    // rich text.
    r.name->setTextFormat(Qt::PlainText);
    // A long model name is cut in the middle rather than widening the card.
    r.name->setMinimumWidth(1);
    r.name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    line->addWidget(r.name, 1);
    r.total = new QLabel(r.widget);
    line->addWidget(r.total);
    rv->addLayout(line);
    r.bar = new Bar(0, r.widget);
    rv->addWidget(r.bar);
    r.caption = new QLabel(r.widget);
    r.caption->setStyleSheet(QStringLiteral("color: palette(midlight);"));
    rv->addWidget(r.caption);
    rows_->addWidget(r.widget);
    return r;
  }

  QString title_;
  bool roles_;
  QVBoxLayout* rows_ = nullptr;
  QLabel* none_ = nullptr;
  // After Set, entry i shows the bucket of rank i, so an entry is not tied to one key over time.
  std::vector<Row> lines_;
};

namespace {

// Texts of a tile, filled in place.
void SetTile(QWidget* tile, const QString& value, const QString& caption) {
  // The labels are found by object name, so these names must match the ones the tile gives its
  // labels. A label that is not found is skipped.
  if (auto* v = tile->findChild<QLabel*>(QStringLiteral("value"))) v->setText(value);
  if (auto* c = tile->findChild<QLabel*>(QStringLiteral("caption"))) c->setText(caption);
}

// Recorded uses arrive by the hundred while jobs run; the screen asks for a new summary at most
// this often.
constexpr int kLoadSpacingMs = 1000;

}  // namespace

// Builds only the frame: toolbar, scroll area and busy bar. No request is made here; the first
// comes from showEvent. A stored period other than 7, 30 or 90 is kept, with no button checked.
UsageView::UsageView(AppModel& app, QWidget* parent)
    : QWidget(parent), app_(app), days_(QSettings().value(QLatin1String(kDaysKey), 30).toLongLong()) {
  setWindowTitle(QStringLiteral("用量"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* toolbar = new QHBoxLayout();
  toolbar->setContentsMargins(24, 12, 24, 0);
  auto* heading = PlainLabel(windowTitle(), this);
  heading->setFont(Fonts::Headline());
  toolbar->addWidget(heading);
  toolbar->addStretch(1);
  period_ = new QButtonGroup(this);
  for (int d : {7, 30, 90}) {
    auto* b = new QPushButton(QString::number(d) + QStringLiteral(" 天"), this);
    b->setCheckable(true);
    b->setChecked(days_ == d);
    b->setToolTip(QStringLiteral("时间范围"));
    // The number of days doubles as the button's id, so the group's click signal hands SetDays the
    // period directly.
    period_->addButton(b, d);
    toolbar->addWidget(b);
  }
  outer->addLayout(toolbar);
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* holder = new QWidget(scroll);
  auto* hh = new QHBoxLayout(holder);
  hh->setContentsMargins(0, 0, 0, 0);
  content_ = new QWidget(holder);
  content_->setMaximumWidth(940);
  // The tiles' columns depend on this widget's width, so its resizes are watched in eventFilter.
  content_->installEventFilter(this);
  column_ = new QVBoxLayout(content_);
  column_->setContentsMargins(24, 24, 24, 24);
  column_->setSpacing(18);
  hh->addWidget(content_, 1, Qt::AlignTop);
  scroll->setWidget(holder);
  outer->addWidget(scroll, 1);

  progress_ = new QWidget(content_);
  auto* pv = new QVBoxLayout(progress_);
  pv->setContentsMargins(0, 60, 0, 0);
  auto* bar = new QProgressBar(progress_);
  // An empty range makes the bar a busy indicator, as no progress is known.
  bar->setRange(0, 0);
  bar->setTextVisible(false);
  bar->setMaximumWidth(160);
  pv->addWidget(bar, 0, Qt::AlignHCenter);
  progress_->hide();
  column_->addWidget(progress_);
  column_->addStretch(1);

  later_ = new QTimer(this);
  later_->setSingleShot(true);
  connect(later_, &QTimer::timeout, this, [this] { Evaluate(); });
  connect(period_, &QButtonGroup::idClicked, this, [this](int d) { SetDays(d); });
  // Evaluate decides whether a new revision is worth a request now, later or not at all.
  connect(&app_, &AppModel::Changed, this, [this](AppProperty p) {
    if (p == AppProperty::UsageRevision) Evaluate();
  });
}

UsageView::~UsageView() {
  if (load_) load_->Cancel();
}

void UsageView::SetDays(int64_t days) {
  if (days == days_) return;
  days_ = days;
  // Saved before the visibility check, so a choice made while the screen is hidden is kept too and
  // used by the load on the next show.
  QSettings().setValue(QLatin1String(kDaysKey), static_cast<qlonglong>(days));
  if (auto* b = period_->button(static_cast<int>(days))) {
    b->setChecked(true);
  } else if (auto* checked = period_->checkedButton()) {
    // An exclusive group does not let its checked button be unchecked, so exclusivity is lifted
    // for a moment. This is for a period without a button, such as 14 days.
    period_->setExclusive(false);
    checked->setChecked(false);
    period_->setExclusive(true);
  }
  // Another period is the user's own choice: it is asked for at once, and a load of the old one
  // is of no more use.
  if (!isVisible()) return;
  if (running_ && running_->days != days_) {
    // The new number makes the old load's callback return early, even if its answer still arrives.
    ++generation_;
    if (auto h = std::move(load_)) h->Cancel();
    running_.reset();
  }
  Load({days_, app_.UsageRevision()});
}

void UsageView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Coming back shows the last summary while a fresh one loads.
  if (!running_) Load({days_, app_.UsageRevision()});
}

// Gives up the timer and any load. Clearing loaded_ lets the next visit count as not yet loaded,
// while summary_ stays, so there is something to show meanwhile.
void UsageView::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  later_->stop();
  ++generation_;
  if (auto h = std::move(load_)) h->Cancel();
  const bool wasLoading = running_.has_value();
  running_.reset();
  loaded_.reset();
  // With running_ now empty, Show takes the busy bar away.
  if (wasLoading) Show();
}

// The gate for requests nobody clicked for: it loads only when the screen is visible, no load is
// running, and the period or revision differs from the last one finished.
void UsageView::Evaluate() {
  if (!isVisible()) return;
  LoadKey key{days_, app_.UsageRevision()};
  // A load in flight is let finish; what changed meanwhile is asked for when it ends.
  if (running_ || (loaded_ && *loaded_ == key)) return;
  // Counted from the start of the last load, not from its answer: a load begun 300 ms ago leaves
  // 700 ms to wait. Before the first load there is no wait.
  qint64 wait = sinceStart_.isValid() ? kLoadSpacingMs - sinceStart_.elapsed() : 0;
  if (wait > 0) {
    // A timer already running is left alone; restarting it at each change would keep putting the
    // load off while uses stream in.
    if (!later_->isActive()) later_->start(static_cast<int>(wait));
    return;
  }
  Load(key);
}

void UsageView::Load(LoadKey key) {
  // This load covers whatever the timer was waiting to ask for.
  later_->stop();
  APIClient* api = app_.API();
  if (!api) {
    app_.Report(CallFailure{false, APIError::Unreachable(kCoreNotReady)});
    // Counts as done although nothing came, so Evaluate does not report the same failure again for
    // this period and revision.
    loaded_ = key;
    return;
  }
  const bool wasLoading = running_.has_value();
  running_ = key;
  sinceStart_.start();
  ++loads_;
  // Only the busy bar has to appear here; with a summary on screen there is nothing to redraw
  // until the answer.
  if (!wasLoading && !summary_) Show();
  QPointer<UsageView> self(this);
  // Taken before the request goes out, so the callback compares against its own number. Any later
  // load, or leaving the screen, moves the counter past it.
  const uint64_t generation = ++generation_;
  load_ = api->Post<UsageSummary>("usage/summary", QJsonObject{{"days", static_cast<qint64>(key.days)}},
                                  std::nullopt, [self, key, generation](CallResult<UsageSummary> r) {
                                    // A load given up (another period, the screen left) has nothing more to
                                    // say.
                                    if (!self || generation != self->generation_) return;
                                    self->load_.reset();
                                    self->running_.reset();
                                    // Set after a failure too, so a failed request is not repeated
                                    // until the period or the revision changes. running_ has to be
                                    // empty by now, as both Show and Evaluate below look at it.
                                    self->loaded_ = key;
                                    // An answer for a period no longer chosen is not shown.
                                    if (r && key.days == self->days_) {
                                      self->summary_ = std::move(*r);
                                    } else if (!r) {
                                      self->app_.Report(r.error());
                                    }
                                    self->Show();
                                    // If the revision moved on during the load, the key now
                                    // differs and another load follows, spaced as usual.
                                    self->Evaluate();
                                  });
}

QStringList UsageView::Shown() const { return shown_; }

// Only looks at the resize; the event still goes on to the widget.
bool UsageView::eventFilter(QObject* watched, QEvent* event) {
  if (watched == content_ && event->type() == QEvent::Resize) PlaceTiles();
  return QWidget::eventFilter(watched, event);
}

void UsageView::PlaceTiles() {
  if (!tileGrid_) return;
  // Columns of at least 200 points with 12 between them, as many as the width holds (up to four).
  const QMargins m = column_->contentsMargins();
  int width = content_->width() - m.left() - m.right();
  // Each column needs 212 points with its gap, except that the last has no gap, hence the 12 added
  // to the width. A width of 600 gives 612 / 212, so 2 columns; 892 gives 4. A very narrow one
  // still gets 1.
  int columns = std::clamp((width + 12) / (200 + 12), 1, static_cast<int>(tiles_.size()));
  if (columns == tileColumns_) return;
  tileColumns_ = columns;
  // This takes the tiles out of the layout only; they stay children of the grid widget.
  for (QWidget* tile : tiles_) tileGrid_->removeWidget(tile);
  for (int i = 0; i < static_cast<int>(tiles_.size()); ++i)
    tileGrid_->addWidget(tiles_[i], i / columns, i % columns);
  // Columns no longer used go back to zero stretch. Going from 4 columns to 2, the two empty ones
  // would otherwise still claim width.
  for (int c = 0; c < static_cast<int>(tiles_.size()); ++c)
    tileGrid_->setColumnStretch(c, c < columns ? 1 : 0);
}

// Runs once, from Show, when the first summary is there. It creates the widgets without figures.
// The order of the tiles must match the texts and titles listed in Show.
void UsageView::Build() {
  body_ = new QWidget(content_);
  auto* v = new QVBoxLayout(body_);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(18);

  auto* grid = new QWidget(body_);
  tileGrid_ = new QGridLayout(grid);
  tileGrid_->setContentsMargins(0, 0, 0, 0);
  tileGrid_->setSpacing(12);
  const QColor text = palette().color(QPalette::Text);
  const std::pair<QString, QColor> tiles[] = {
      {QStringLiteral("总 token"), rowtext::Accent()},
      {QStringLiteral("模型调用"), text},
      {QStringLiteral("每篇收藏平均"), text},
      {QStringLiteral("0 token 完成"), kGreen},
  };
  for (const auto& [title, color] : tiles) {
    // A blank caption still makes the caption's label, which each summary fills.
    tiles_.push_back(settings::StatTile(title, QString(), QStringLiteral(" "), color, grid));
  }
  v->addWidget(grid);

  empty_ = new QWidget(body_);
  auto* ev = new QVBoxLayout(empty_);
  ev->setContentsMargins(0, 40, 0, 40);
  ev->setSpacing(8);
  auto* a = Title(QStringLiteral("这段时间没有用到模型"), empty_);
  a->setAlignment(Qt::AlignCenter);
  auto* b = new QLabel(
      QStringLiteral(
          "收藏、判重、搜索、统计这些固定流程不消耗 token。配置了摘要模型后，每篇新收藏最多调用一次。"),
      empty_);
  b->setAlignment(Qt::AlignCenter);
  b->setWordWrap(true);
  b->setStyleSheet(QStringLiteral("color: palette(mid);"));
  ev->addWidget(a);
  ev->addWidget(b);
  v->addWidget(empty_);

  QVBoxLayout* cv = nullptr;
  chartCard_ = settings::Card(14, body_, &cv);
  cv->setSpacing(10);
  cv->addWidget(Title(QStringLiteral("每日 token"), chartCard_));
  v->addWidget(chartCard_);

  breakdowns_ = new QWidget(body_);
  auto* row = new QHBoxLayout(breakdowns_);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(14);
  byRole_ = new UsageBreakdown(QStringLiteral("按用途"), true, breakdowns_);
  byModel_ = new UsageBreakdown(QStringLiteral("按模型"), false, breakdowns_);
  row->addWidget(byRole_, 1, Qt::AlignTop);
  row->addWidget(byModel_, 1, Qt::AlignTop);
  v->addWidget(breakdowns_);

  QVBoxLayout* sv = nullptr;
  savings_ = settings::Card(14, body_, &sv);
  sv->setSpacing(8);
  sv->addWidget(Title(QStringLiteral("和以前相比"), savings_));
  auto* line = new QHBoxLayout();
  auto* less = new QLabel(QStringLiteral("少用约"), savings_);
  less->setStyleSheet(QStringLiteral("color: palette(mid);"));
  savedFigure_ = new QLabel(savings_);
  QFont f = savedFigure_->font();
  f.setPointSizeF(24);
  f.setWeight(QFont::DemiBold);
  savedFigure_->setFont(f);
  savedFigure_->setStyleSheet(QStringLiteral("color: %1;").arg(kGreen.name()));
  auto* unit = new QLabel(QStringLiteral("tokens"), savings_);
  unit->setStyleSheet(QStringLiteral("color: palette(mid);"));
  line->addWidget(less, 0, Qt::AlignBaseline);
  line->addWidget(savedFigure_, 0, Qt::AlignBaseline);
  line->addWidget(unit, 0, Qt::AlignBaseline);
  line->addStretch(1);
  sv->addLayout(line);
  savedText_ = new QLabel(savings_);
  savedText_->setWordWrap(true);
  savedText_->setStyleSheet(QStringLiteral("color: palette(mid);"));
  sv->addWidget(savedText_);
  v->addWidget(savings_);

  // Place 1 is between the busy bar and the stretch that the constructor put in the column.
  column_->insertWidget(1, body_);
  // The tiles have only a parent so far; this puts them into the grid without waiting for a
  // resize.
  PlaceTiles();
}

// Redraws everything from summary_ and running_, and rebuilds shown_, the plain list of texts on
// screen, as it goes. Without a summary the body is hidden and the list stays empty.
void UsageView::Show() {
  progress_->setVisible(!summary_ && running_.has_value());
  shown_.clear();
  if (!summary_) {
    if (body_) body_->hide();
    return;
  }
  if (!body_) Build();
  const UsageSummary& s = *summary_;
  const UsageTotals& t = s.totals;
  const UsageJobs& j = s.jobs;
  const std::pair<QString, QString> texts[] = {
      {Fmt::Compact(t.promptTokens + t.completionTokens),
       QStringLiteral("输入 ") + Fmt::Compact(t.promptTokens) + QStringLiteral(" · 输出 ") +
           Fmt::Compact(t.completionTokens)},
      {Fmt::Number(t.calls),
       t.failed >= 1 ? QStringLiteral("其中 ") + QString::number(t.failed) + QStringLiteral(" 次失败")
                     : QStringLiteral("没有失败")},
      {j.collected >= 1 ? Fmt::Compact(static_cast<int64_t>(std::llround(j.avgPerJob))) : QStringLiteral("—"),
       j.collected >= 1 ? QStringLiteral("共收藏 ") + Fmt::Number(j.collected) + QStringLiteral(" 篇")
                        : QStringLiteral("这段时间没有收藏")},
      {Fmt::Number(j.zeroTokenJobs),
       j.duplicateJobs >= 1
           ? QStringLiteral("含 ") + QString::number(j.duplicateJobs) + QStringLiteral(" 次判重")
           : QStringLiteral("固定流程直接完成")},
  };
  static const QString kTitles[] = {QStringLiteral("总 token"), QStringLiteral("模型调用"),
                                    QStringLiteral("每篇收藏平均"), QStringLiteral("0 token 完成")};
  for (size_t i = 0; i < tiles_.size(); ++i) {
    SetTile(tiles_[i], texts[i].first, texts[i].second);
    shown_ << kTitles[i] + QLatin1Char('|') + texts[i].first + QLatin1Char('|') + texts[i].second;
  }
  // Both must be zero: items collected without a single model call still bring up the chart and
  // the breakdowns.
  const bool nothing = t.calls == 0 && j.collected == 0;
  empty_->setVisible(nothing);
  chartCard_->setVisible(!nothing);
  breakdowns_->setVisible(!nothing);
  savings_->setVisible(!nothing && j.collected >= 1);
  if (nothing) {
    shown_ << QStringLiteral("这段时间没有用到模型");
  } else {
    ShowChart(s);
    byRole_->Set(s.byRole, shown_);
    byModel_->Set(s.byModel, shown_);
    if (j.collected >= 1) {
      int64_t used = j.tokensIn + j.tokensOut;
      savedFigure_->setText(Fmt::Compact(Saved(j)));
      savedText_->setText(QStringLiteral("这段时间一共收藏了 ") + Fmt::Number(j.collected) +
                          QStringLiteral(" 篇，实际用了 ") + Fmt::Compact(used) +
                          QStringLiteral(" tokens。以前在 Tavrin Work 的收藏助手里，平均每个收藏事件约 ") +
                          Fmt::Compact(kTavrinPerEvent) +
                          QStringLiteral(" tokens（来自它本地用量库的实测），按这个均值估算。"));
      shown_ << QStringLiteral("和以前相比|") + Fmt::Compact(Saved(j));
    }
  }
  body_->show();
}

void UsageView::ShowChart(const UsageSummary& s) {
  shown_ << QStringLiteral("每日 token");
  std::vector<Point> points = Points(s, days_, QDate::currentDate());
  const size_t days = points.size() / 2;
  // The bars are stacked, so the axis must reach a day's input and output together: 800 and 300
  // need 1100.
  int64_t maxDay = 0;
  for (size_t i = 0; i + 1 < points.size(); i += 2)
    maxDay = std::max(maxDay, points[i].tokens + points[i + 1].tokens);

  // The chart is made once per length of period; a new summary of the same period moves its bars.
  if (!chartView_ || static_cast<size_t>(input_->count()) != days) {
    // Null on the first run, where delete does nothing. The bar sets and the y axis of the old
    // chart are replaced below, so no pointer to them is used again.
    delete chartView_;
    input_ = new QBarSet(QStringLiteral("输入"));
    output_ = new QBarSet(QStringLiteral("输出"));
    input_->setColor(rowtext::Accent());
    output_->setColor(kOrange);
    input_->setBorderColor(Qt::transparent);
    output_->setBorderColor(Qt::transparent);
    QStringList places;
    for (size_t i = 0; i < days; ++i) {
      *input_ << 0;
      *output_ << 0;
      // The axis keeps one empty category a day (distinct runs of zero-width spaces); the view
      // writes the dates.
      places << QString(static_cast<qsizetype>(i + 1), QChar(0x200B));
    }
    auto* series = new QStackedBarSeries();
    series->append(input_);
    series->append(output_);
    series->setBarWidth(0.8);
    auto* chart = new QChart();
    chart->addSeries(series);
    chart->setBackgroundVisible(false);
    chart->setMargins(QMargins(0, 0, 0, 0));
    chart->legend()->setAlignment(Qt::AlignTop);
    auto* x = new QBarCategoryAxis();
    x->append(places);
    x->setGridLineVisible(false);
    // The axis would give each day a 30th or 90th of the width and cut every date down to "…":
    // it keeps the bars' places, and the view writes a few dates itself.
    x->setLabelsVisible(false);
    // An axis has to belong to the chart before a series can attach to it; the same order holds
    // for the y axis.
    chart->addAxis(x, Qt::AlignBottom);
    series->attachAxis(x);
    yAxis_ = new QCategoryAxis();
    yAxis_->setLabelsPosition(QCategoryAxis::AxisLabelsPositionOnValue);
    chart->addAxis(yAxis_, Qt::AlignLeft);
    series->attachAxis(yAxis_);
    chartView_ = new DayChartView(chart, days, DayLabels(points), chartCard_);
    chartView_->setRenderHint(QPainter::Antialiasing);
    chartView_->setFixedHeight(220);
    chartCard_->layout()->addWidget(chartView_);
  } else {
    // The dates are set again even for an unchanged length, because the days move on when midnight
    // passes.
    chartView_->SetLabels(days, DayLabels(points));
  }
  for (size_t i = 0; i < days; ++i) {
    const auto at = static_cast<int>(i);
    const auto in = static_cast<qreal>(points[i * 2].tokens),
               out = static_cast<qreal>(points[i * 2 + 1].tokens);
    // Only values that differ are replaced, so unchanged bars cause no chart update.
    if (input_->at(at) != in) input_->replace(at, in);
    if (output_->at(at) != out) output_->replace(at, out);
  }
  // The list of labels is a copy, so removing from the axis while going through it is fine.
  for (const QString& label : yAxis_->categoriesLabels()) yAxis_->remove(label);
  double step = NiceStep(static_cast<double>(maxDay), 4);
  // The top is the first whole step at or above the largest day: 1234 with a step of 500 gives
  // 1500, labelled at 0, 500, 1000 and 1500. With no tokens at all the top is one step, so the
  // range is never empty.
  double top = std::max(step, std::ceil(static_cast<double>(maxDay) / step) * step);
  for (double v = 0; v <= top + step / 2; v += step) yAxis_->append(Fmt::Compact(static_cast<int64_t>(v)), v);
  yAxis_->setStartValue(0);
  yAxis_->setRange(0, top);
}

}  // namespace orvane::app
