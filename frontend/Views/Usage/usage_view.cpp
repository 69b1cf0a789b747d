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

namespace orvane::app {

namespace {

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

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor c = rowtext::Accent();
    c.setAlphaF(0.75);
    p.setBrush(c);
    p.setPen(Qt::NoPen);
    double w = std::max(3.0, width() * share_);
    p.drawRoundedRect(QRectF(0, 0, w, height()), 2, 2);
  }

 private:
  double share_;
};

// Nice round steps for the y axis: 1, 2 or 5 times a power of ten.
double NiceStep(double max, int ticks) {
  if (max <= 0) return 1;
  double raw = max / ticks;
  double mag = std::pow(10, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 5.0, 10.0}) {
    if (raw <= m * mag) return m * mag;
  }
  return 10 * mag;
}

}  // namespace

// ---- the daily chart ----

DayChartView::DayChartView(QChart* chart, size_t days, std::vector<std::pair<size_t, QString>> labels,
                           QWidget* parent)
    : QChartView(chart, parent), days_(std::max<size_t>(1, days)), labels_(std::move(labels)) {
  // Room below the plot for the dates this view writes.
  QFontMetricsF fm(font());
  chart->setMargins(QMargins(0, 0, 0, static_cast<int>(std::ceil(fm.height())) + 6));
}

std::vector<std::pair<QRectF, QString>> DayChartView::Labels() const {
  QRectF plot = chart()->plotArea();
  QFontMetricsF fm(font());
  double slot = plot.width() / static_cast<double>(days_);
  std::vector<std::pair<QRectF, QString>> out;
  // From today backwards: a date that would touch the one to its right is left out, so a narrow
  // chart shows fewer dates rather than dates on top of each other.
  for (auto it = labels_.rbegin(); it != labels_.rend(); ++it) {
    const auto& [index, text] = *it;
    double centre = plot.left() + (static_cast<double>(index) + 0.5) * slot;
    double w = fm.horizontalAdvance(text);
    double x = std::clamp(centre - w / 2, plot.left() - slot / 2, plot.right() + slot / 2 - w);
    QRectF r(x, plot.bottom() + 4, w, fm.height());
    if (!out.empty() && r.right() + fm.horizontalAdvance(QLatin1Char(' ')) > out.back().first.left())
      continue;
    out.emplace_back(r, text);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

void DayChartView::drawForeground(QPainter* p, const QRectF& rect) {
  QChartView::drawForeground(p, rect);
  QFontMetricsF fm(font());
  p->save();
  p->setFont(font());
  p->setPen(palette().color(QPalette::PlaceholderText));
  for (const auto& [r, text] : Labels()) p->drawText(QPointF(r.left(), r.top() + fm.ascent()), text);
  p->restore();
}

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

std::vector<UsageView::Point> UsageView::Points(const UsageSummary& s, int64_t days, QDate today) {
  std::map<QString, const UsageBucket*> byKey;
  for (const UsageBucket& b : s.byDay) byKey[Q(b.key)] = &b;  // a later bucket with the same key wins
  std::vector<Point> out;
  for (int64_t offset = days - 1; offset >= 0; --offset) {
    QDate d = today.addDays(-offset);
    if (!d.isValid()) continue;
    auto it = byKey.find(d.toString(QStringLiteral("yyyy-MM-dd")));
    const UsageBucket* b = it == byKey.end() ? nullptr : it->second;
    out.push_back({d, QStringLiteral("输入"), b ? b->promptTokens : 0});
    out.push_back({d, QStringLiteral("输出"), b ? b->completionTokens : 0});
  }
  return out;
}

std::vector<UsageBucket> UsageView::Ranked(const std::vector<UsageBucket>& buckets) {
  std::vector<UsageBucket> out = buckets;
  std::stable_sort(out.begin(), out.end(), [](const UsageBucket& a, const UsageBucket& b) {
    return a.promptTokens + a.completionTokens > b.promptTokens + b.completionTokens;
  });
  return out;
}

int64_t UsageView::Saved(const UsageJobs& jobs) {
  return std::max<int64_t>(0, jobs.collected * kTavrinPerEvent - (jobs.tokensIn + jobs.tokensOut));
}

UsageView::UsageView(AppModel& app, QWidget* parent)
    : QWidget(parent), app_(app), days_(QSettings().value(QLatin1String(kDaysKey), 30).toLongLong()) {
  setWindowTitle(QStringLiteral("用量"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* toolbar = new QHBoxLayout();
  toolbar->setContentsMargins(24, 12, 24, 0);
  toolbar->addStretch(1);
  period_ = new QButtonGroup(this);
  for (int d : {7, 30, 90}) {
    auto* b = new QPushButton(QString::number(d) + QStringLiteral(" 天"), this);
    b->setCheckable(true);
    b->setChecked(days_ == d);
    b->setToolTip(QStringLiteral("时间范围"));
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
  column_ = new QVBoxLayout(content_);
  column_->setContentsMargins(24, 24, 24, 24);
  column_->setSpacing(18);
  hh->addWidget(content_, 1, Qt::AlignTop);
  scroll->setWidget(holder);
  outer->addWidget(scroll, 1);

  connect(period_, &QButtonGroup::idClicked, this, [this](int d) { SetDays(d); });
  connect(&app_, &AppModel::Changed, this, [this](AppProperty p) {
    if (p == AppProperty::UsageRevision) Evaluate();
  });
  Rebuild();
}

UsageView::~UsageView() {
  if (load_) load_->Cancel();
}

void UsageView::SetDays(int64_t days) {
  if (days == days_) return;
  days_ = days;
  QSettings().setValue(QLatin1String(kDaysKey), static_cast<qlonglong>(days));
  Evaluate();
}

void UsageView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  running_ = LoadKey{days_, app_.UsageRevision()};
  Load();
}

void UsageView::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  if (auto h = std::move(load_)) h->Cancel();
  running_.reset();
}

void UsageView::Evaluate() {
  if (!isVisible()) return;
  LoadKey key{days_, app_.UsageRevision()};
  if (running_ && *running_ == key) return;
  running_ = key;
  Load();
}

void UsageView::Load() {
  if (auto h = std::move(load_)) h->Cancel();
  loading_ = true;
  Rebuild();
  APIClient* api = app_.API();
  if (!api) {
    app_.Report(CallFailure{false, APIError::Unreachable(kCoreNotReady)});
    loading_ = false;
    return Rebuild();
  }
  QPointer<UsageView> self(this);
  load_ = api->Post<UsageSummary>("usage/summary", QJsonObject{{"days", static_cast<qint64>(days_)}},
                                  std::nullopt, [self](CallResult<UsageSummary> r) {
                                    if (!self) return;
                                    if (r) {
                                      self->summary_ = std::move(*r);
                                    } else {
                                      self->app_.Report(r.error());
                                    }
                                    self->loading_ = false;
                                    self->Rebuild();
                                  });
}

QStringList UsageView::Shown() const { return shown_; }

void UsageView::Rebuild() {
  // Only the card content is rebuilt; nothing of it is on the call stack here.
  while (QLayoutItem* item = column_->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  shown_.clear();
  if (!summary_) {
    if (loading_) {
      auto* bar = new QProgressBar(content_);
      bar->setRange(0, 0);
      bar->setTextVisible(false);
      bar->setMaximumWidth(160);
      column_->addSpacing(60);
      column_->addWidget(bar, 0, Qt::AlignHCenter);
    }
    column_->addStretch(1);
    return;
  }
  const UsageSummary& s = *summary_;
  const UsageTotals& t = s.totals;
  const UsageJobs& j = s.jobs;

  struct Tile {
    QString title, value, caption;
    QColor color;
  };
  QColor text = palette().color(QPalette::Text);
  Tile tiles[] = {
      {QStringLiteral("总 token"), Fmt::Compact(t.promptTokens + t.completionTokens),
       QStringLiteral("输入 ") + Fmt::Compact(t.promptTokens) + QStringLiteral(" · 输出 ") +
           Fmt::Compact(t.completionTokens),
       rowtext::Accent()},
      {QStringLiteral("模型调用"), Fmt::Number(t.calls),
       t.failed >= 1 ? QStringLiteral("其中 ") + QString::number(t.failed) + QStringLiteral(" 次失败")
                     : QStringLiteral("没有失败"),
       text},
      {QStringLiteral("每篇收藏平均"),
       j.collected >= 1 ? Fmt::Compact(static_cast<int64_t>(std::llround(j.avgPerJob))) : QStringLiteral("—"),
       j.collected >= 1 ? QStringLiteral("共收藏 ") + Fmt::Number(j.collected) + QStringLiteral(" 篇")
                        : QStringLiteral("这段时间没有收藏"),
       text},
      {QStringLiteral("0 token 完成"), Fmt::Number(j.zeroTokenJobs),
       j.duplicateJobs >= 1
           ? QStringLiteral("含 ") + QString::number(j.duplicateJobs) + QStringLiteral(" 次判重")
           : QStringLiteral("固定流程直接完成"),
       kGreen},
  };
  auto* grid = new QWidget(content_);
  auto* g = new QGridLayout(grid);
  g->setContentsMargins(0, 0, 0, 0);
  g->setSpacing(12);
  int columns = std::max(1, std::min(4, (std::max(content_->width(), 900) - 48) / 212));
  for (int i = 0; i < 4; ++i) {
    g->addWidget(settings::StatTile(tiles[i].title, tiles[i].value, tiles[i].caption, tiles[i].color, grid),
                 i / columns, i % columns);
    shown_ << tiles[i].title + QLatin1Char('|') + tiles[i].value + QLatin1Char('|') + tiles[i].caption;
  }
  column_->addWidget(grid);

  if (t.calls == 0 && j.collected == 0) {
    auto* empty = new QWidget(content_);
    auto* v = new QVBoxLayout(empty);
    v->setContentsMargins(0, 40, 0, 40);
    v->setSpacing(8);
    auto* a = Title(QStringLiteral("这段时间没有用到模型"), empty);
    a->setAlignment(Qt::AlignCenter);
    auto* b = new QLabel(
        QStringLiteral(
            "收藏、判重、搜索、统计这些固定流程不消耗 token。配置了摘要模型后，每篇新收藏最多调用一次。"),
        empty);
    b->setAlignment(Qt::AlignCenter);
    b->setWordWrap(true);
    b->setStyleSheet(QStringLiteral("color: palette(mid);"));
    v->addWidget(a);
    v->addWidget(b);
    column_->addWidget(empty);
    shown_ << QStringLiteral("这段时间没有用到模型");
  } else {
    column_->addWidget(Chart(s));
    auto* row = new QHBoxLayout();
    row->setSpacing(14);
    row->addWidget(Breakdown(QStringLiteral("按用途"), s.byRole, true), 1, Qt::AlignTop);
    row->addWidget(Breakdown(QStringLiteral("按模型"), s.byModel, false), 1, Qt::AlignTop);
    column_->addLayout(row);
    if (j.collected >= 1) column_->addWidget(Savings(s));
  }
  column_->addStretch(1);
}

QWidget* UsageView::Chart(const UsageSummary& s) {
  QVBoxLayout* v = nullptr;
  QWidget* card = settings::Card(14, content_, &v);
  v->setSpacing(10);
  v->addWidget(Title(QStringLiteral("每日 token"), card));
  shown_ << QStringLiteral("每日 token");
  std::vector<Point> points = Points(s, days_, QDate::currentDate());
  auto* input = new QBarSet(QStringLiteral("输入"));
  auto* output = new QBarSet(QStringLiteral("输出"));
  input->setColor(rowtext::Accent());
  output->setColor(kOrange);
  input->setBorderColor(Qt::transparent);
  output->setBorderColor(Qt::transparent);
  QStringList days;
  int64_t maxDay = 0;
  for (size_t i = 0; i + 1 < points.size(); i += 2) {
    *input << static_cast<qreal>(points[i].tokens);
    *output << static_cast<qreal>(points[i + 1].tokens);
    // The axis keeps one empty category a day (distinct runs of zero-width spaces); the view
    // writes the dates.
    days << QString(static_cast<qsizetype>(i / 2 + 1), QChar(0x200B));
    maxDay = std::max(maxDay, points[i].tokens + points[i + 1].tokens);
  }
  auto* series = new QStackedBarSeries();
  series->append(input);
  series->append(output);
  series->setBarWidth(0.8);
  auto* chart = new QChart();
  chart->addSeries(series);
  chart->setBackgroundVisible(false);
  chart->setMargins(QMargins(0, 0, 0, 0));
  chart->legend()->setAlignment(Qt::AlignTop);
  auto* x = new QBarCategoryAxis();
  x->append(days);
  x->setGridLineVisible(false);
  // The axis would give each day a 30th or 90th of the width and cut every date down to "…":
  // it keeps the bars' places, and the view writes a few dates itself.
  x->setLabelsVisible(false);
  chart->addAxis(x, Qt::AlignBottom);
  series->attachAxis(x);
  auto* y = new QCategoryAxis();
  y->setLabelsPosition(QCategoryAxis::AxisLabelsPositionOnValue);
  double step = NiceStep(static_cast<double>(maxDay), 4);
  double top = std::max(step, std::ceil(static_cast<double>(maxDay) / step) * step);
  for (double v = 0; v <= top + step / 2; v += step) y->append(Fmt::Compact(static_cast<int64_t>(v)), v);
  y->setRange(0, top);
  chart->addAxis(y, Qt::AlignLeft);
  series->attachAxis(y);
  auto* view = new DayChartView(chart, points.size() / 2, DayLabels(points), card);
  view->setRenderHint(QPainter::Antialiasing);
  view->setFixedHeight(220);
  v->addWidget(view);
  return card;
}

QWidget* UsageView::Breakdown(const QString& title, const std::vector<UsageBucket>& buckets, bool roles) {
  QVBoxLayout* v = nullptr;
  QWidget* card = settings::Card(14, content_, &v);
  v->setSpacing(10);
  v->addWidget(Title(title, card));
  shown_ << title;
  std::vector<UsageBucket> ranked = Ranked(buckets);
  int64_t scale = 1;
  for (const UsageBucket& b : ranked) scale = std::max(scale, b.promptTokens + b.completionTokens);
  if (ranked.empty()) {
    auto* none = new QLabel(QStringLiteral("暂无"), card);
    none->setStyleSheet(QStringLiteral("color: palette(mid);"));
    v->addWidget(none);
    shown_ << QStringLiteral("暂无");
  }
  for (const UsageBucket& b : ranked) {
    int64_t total = b.promptTokens + b.completionTokens;
    auto* row = new QWidget(card);
    auto* rv = new QVBoxLayout(row);
    rv->setContentsMargins(0, 0, 0, 0);
    rv->setSpacing(4);
    auto* line = new QHBoxLayout();
    QString label = roles ? Q(Labels::Role(b.key)) : Q(b.key);
    auto* name = new QLabel(label, row);
    name->setTextFormat(Qt::PlainText);
    line->addWidget(name, 1);
    line->addWidget(new QLabel(Fmt::Compact(total), row));
    rv->addLayout(line);
    rv->addWidget(new Bar(static_cast<double>(total) / static_cast<double>(scale), row));
    auto* cap = new QLabel(QString::number(b.calls) + QStringLiteral(" 次调用 · 输入 ") +
                               Fmt::Compact(b.promptTokens) + QStringLiteral(" · 输出 ") +
                               Fmt::Compact(b.completionTokens),
                           row);
    cap->setStyleSheet(QStringLiteral("color: palette(midlight);"));
    rv->addWidget(cap);
    v->addWidget(row);
    shown_ << label + QLatin1Char('|') + Fmt::Compact(total);
  }
  return card;
}

QWidget* UsageView::Savings(const UsageSummary& s) {
  QVBoxLayout* v = nullptr;
  QWidget* card = settings::Card(14, content_, &v);
  v->setSpacing(8);
  v->addWidget(Title(QStringLiteral("和以前相比"), card));
  int64_t used = s.jobs.tokensIn + s.jobs.tokensOut;
  auto* line = new QHBoxLayout();
  auto* less = new QLabel(QStringLiteral("少用约"), card);
  less->setStyleSheet(QStringLiteral("color: palette(mid);"));
  auto* figure = new QLabel(Fmt::Compact(Saved(s.jobs)), card);
  QFont f = figure->font();
  f.setPointSizeF(24);
  f.setWeight(QFont::DemiBold);
  figure->setFont(f);
  figure->setStyleSheet(QStringLiteral("color: %1;").arg(kGreen.name()));
  auto* unit = new QLabel(QStringLiteral("tokens"), card);
  unit->setStyleSheet(QStringLiteral("color: palette(mid);"));
  line->addWidget(less, 0, Qt::AlignBaseline);
  line->addWidget(figure, 0, Qt::AlignBaseline);
  line->addWidget(unit, 0, Qt::AlignBaseline);
  line->addStretch(1);
  v->addLayout(line);
  auto* text =
      new QLabel(QStringLiteral("这段时间一共收藏了 ") + Fmt::Number(s.jobs.collected) +
                     QStringLiteral(" 篇，实际用了 ") + Fmt::Compact(used) +
                     QStringLiteral(" tokens。以前在 Tavrin Work 的收藏助手里，平均每个收藏事件约 ") +
                     Fmt::Compact(kTavrinPerEvent) +
                     QStringLiteral(" tokens（来自它本地用量库的实测），按这个均值估算。"),
                 card);
  text->setWordWrap(true);
  text->setStyleSheet(QStringLiteral("color: palette(mid);"));
  v->addWidget(text);
  shown_ << QStringLiteral("和以前相比|") + Fmt::Compact(Saved(s.jobs));
  return card;
}

}  // namespace orvane::app
