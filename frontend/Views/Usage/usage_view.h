// The usage screen: the model tokens the core spent over the last 7, 30 or 90 days and what they
// bought: four tiles, a daily stacked bar chart, breakdowns by purpose and by model, and the
// tokens saved against the other note tool's collecting assistant. One "usage/summary" request
// per period and per recorded use; a failed load keeps the last summary on screen.
#pragma once

#include <QChartView>
#include <QDate>
#include <QWidget>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Core/records.h"

class QButtonGroup;
class QVBoxLayout;

namespace orvane::app {

// The daily chart: the bars with a few dates written centred under their bars.
class DayChartView : public QChartView {
  Q_OBJECT
 public:
  DayChartView(QChart* chart, size_t days, std::vector<std::pair<size_t, QString>> labels, QWidget* parent);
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
  bool Loading() const { return loading_; }
  // Texts of what is on screen, for tests: each tile's "title|value|caption", then card titles.
  QStringList Shown() const;

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  struct LoadKey {
    int64_t days = 0;
    int64_t revision = 0;
    friend bool operator==(const LoadKey&, const LoadKey&) = default;
  };
  void Evaluate();
  void Load();
  void Rebuild();
  QWidget* Chart(const UsageSummary& s);
  QWidget* Breakdown(const QString& title, const std::vector<UsageBucket>& buckets, bool roles);
  QWidget* Savings(const UsageSummary& s);

  AppModel& app_;
  int64_t days_;
  std::optional<UsageSummary> summary_;
  bool loading_ = false;
  std::optional<LoadKey> running_;
  std::shared_ptr<CallHandle> load_;
  QButtonGroup* period_;
  QWidget* content_;
  QVBoxLayout* column_;
  QStringList shown_;
};

}  // namespace orvane::app
