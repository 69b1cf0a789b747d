// The usage screen: the model tokens the core spent over the last 7, 30 or 90 days and what they
// bought: four tiles, a daily stacked bar chart, breakdowns by purpose and by model, and the
// tokens saved against the other note tool's collecting assistant. A "usage/summary" request when
// the screen opens and per period; recorded uses are folded into at most about one request a
// second, and a request in flight is never given up for the same one. The widgets are built once
// and take each new summary in place; a failed load keeps the last summary on screen.
#pragma once

#include <QChartView>
#include <QDate>
#include <QElapsedTimer>
#include <QWidget>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Core/records.h"

class QBarSet;
class QButtonGroup;
class QCategoryAxis;
class QGridLayout;
class QLabel;
class QTimer;
class QVBoxLayout;

namespace orvane::app {

// The daily chart: the bars with a few dates written centred under their bars.
class DayChartView : public QChartView {
  Q_OBJECT
 public:
  DayChartView(QChart* chart, size_t days, std::vector<std::pair<size_t, QString>> labels, QWidget* parent);
  void SetLabels(size_t days, std::vector<std::pair<size_t, QString>> labels);
  // The dates as drawn at the current size, left to right, none touching another.
  std::vector<std::pair<QRectF, QString>> Labels() const;

 protected:
  void drawForeground(QPainter* p, const QRectF& rect) override;

 private:
  size_t days_;
  std::vector<std::pair<size_t, QString>> labels_;
};

class AppModel;
class CallHandle;
class UsageBreakdown;

class UsageView : public QWidget {
  Q_OBJECT
 public:
  static constexpr int64_t kTavrinPerEvent = 1000000;

  struct Point {
    QDate day;
    QString kind;  // "输入" or "输出"
    int64_t tokens = 0;
  };
  // Two points a day, oldest day first, input before output; days without a bucket get 0.
  static std::vector<Point> Points(const UsageSummary& summary, int64_t days, QDate today);
  // The dates written under the daily chart: (day index, "MM-dd"), a few evenly apart, today's last.
  static std::vector<std::pair<size_t, QString>> DayLabels(const std::vector<Point>& points);
  // The buckets largest total first; equal totals keep the core's order.
  static std::vector<UsageBucket> Ranked(const std::vector<UsageBucket>& buckets);
  // Tokens saved against the other tool, never below 0.
  static int64_t Saved(const UsageJobs& jobs);

  explicit UsageView(AppModel& app, QWidget* parent = nullptr);
  ~UsageView() override;

  int64_t Days() const { return days_; }
  void SetDays(int64_t days);
  const std::optional<UsageSummary>& Summary() const { return summary_; }
  bool Loading() const { return running_.has_value(); }
  // Texts of what is on screen, for tests: each tile's "title|value|caption", then card titles.
  QStringList Shown() const;
  // The requests started since the screen was made, for tests and the benchmarks.
  int Loads() const { return loads_; }
  // The usage revision of the last load that ended; -1 before any.
  int64_t LoadedRevision() const { return loaded_ ? loaded_->revision : -1; }

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct LoadKey {
    int64_t days = 0;
    int64_t revision = 0;
    friend bool operator==(const LoadKey&, const LoadKey&) = default;
  };
  // Starts the load the screen wants now, or later when one ran less than a second ago.
  void Evaluate();
  void Load(LoadKey key);
  void Build();
  void Show();
  void ShowChart(const UsageSummary& s);
  void PlaceTiles();

  AppModel& app_;
  int64_t days_;
  std::optional<UsageSummary> summary_;
  std::optional<LoadKey> running_;  // the request in flight
  std::optional<LoadKey> loaded_;   // the last request that ended
  std::shared_ptr<CallHandle> load_;
  QElapsedTimer sinceStart_;
  uint64_t generation_ = 0;  // of the load in flight; an answer of an older one is dropped
  QTimer* later_;
  int loads_ = 0;

  QButtonGroup* period_;
  QWidget* content_;
  QVBoxLayout* column_;
  QWidget* progress_;
  QWidget* body_ = nullptr;  // built with the first summary
  QGridLayout* tileGrid_ = nullptr;
  std::vector<QWidget*> tiles_;
  int tileColumns_ = 0;
  QWidget* empty_ = nullptr;
  QWidget* chartCard_ = nullptr;
  DayChartView* chartView_ = nullptr;
  QBarSet* input_ = nullptr;
  QBarSet* output_ = nullptr;
  QCategoryAxis* yAxis_ = nullptr;
  QWidget* breakdowns_ = nullptr;
  UsageBreakdown* byRole_ = nullptr;
  UsageBreakdown* byModel_ = nullptr;
  QWidget* savings_ = nullptr;
  QLabel* savedFigure_ = nullptr;
  QLabel* savedText_ = nullptr;
  QStringList shown_;
};

}  // namespace orvane::app
