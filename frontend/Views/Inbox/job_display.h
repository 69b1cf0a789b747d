// How a collection job is named and drawn in lists: its title, its running step, the state
// symbol, and the rows of the inbox's job list (an item model and the delegate that draws it).
#pragma once

#include <QAbstractListModel>
#include <QHash>
#include <QLabel>
#include <QStyledItemDelegate>
#include <QWidget>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Core/records.h"

class QProgressBar;

namespace orvane::app {

class AppModel;

// The title every job view shows: the result's title for a finished job, else the job's title,
// its link's host and path, the start of its text, or "新任务".
QString DisplayTitle(const Job& job);
// The last step in list order that is still running.
std::optional<JobStep> RunningStep(const Job& job);
// The row's second line.
QString JobSubtitle(const AppModel& model, const Job& job);
// The symbol name of a state; a running job has none (a spinner is drawn instead).
std::string StateSymbol(const Term<jobs::State>& state);

class JobStateIcon : public QWidget {
  Q_OBJECT
 public:
  explicit JobStateIcon(const Term<jobs::State>& state, QWidget* parent = nullptr);
  void SetState(const Term<jobs::State>& state);

 private:
  QLabel* symbol_;
  QProgressBar* spinner_;
  Term<jobs::State> state_;
  bool drawn_ = false;
};

// Whether a row shows the green "0 token" pill: a done job that used no model tokens.
bool ZeroTokenPill(const Job& job);
// A text made to stand on one line: each line break becomes a space.
QString OneLine(QString text);

// The jobs of the inbox list as an item model: one row per job the filter admits, in the app
// model's order. A row holds what it draws (title, second line, state, age) with the revision of
// the job it was made from, so following a burst of job events costs one pass over the jobs,
// makes the texts of the changed jobs only, and tells the view only of the rows that changed,
// came or went.
class JobListModel : public QAbstractListModel {
  Q_OBJECT
 public:
  enum Role { IDRole = Qt::UserRole + 1, StateRole, TitleRole, SubtitleRole, ZeroTokenRole, CreatedRole };
  JobListModel(const AppModel& app, std::function<bool(const Job&)> admits, QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;

  // Brings the rows in line with the app model's jobs; a row whose job kept its revision keeps
  // its texts. With all true every row is made again (another filter, renamed categories).
  void Sync(bool all = false);
  int RowOf(const std::string& id) const;
  const std::string& IDAt(int row) const { return rows_[static_cast<size_t>(row)].id; }
  bool AnyRunning() const { return running_ > 0; }

 private:
  struct Row {
    std::string id;
    Term<jobs::State> state;
    QString title;
    QString subtitle;
    bool zeroTokens = false;
    int64_t createdAt = 0;
    uint64_t revision = 0;
    bool operator==(const Row&) const = default;
  };
  Row Make(const Job& job, uint64_t revision) const;
  const AppModel& app_;
  std::function<bool(const Job&)> admits_;
  std::vector<Row> rows_;
  std::unordered_map<std::string, int> index_;
  int running_ = 0;
};

// Draws one row of the inbox list: the state symbol (a turning spinner while the job runs), the
// title on up to two lines, the second line in the state's colour with the "0 token" pill, and
// the job's age, dimmed, on the right. The title's lines and the cut second line are laid out
// once for a row's texts and width, and drawn from there.
class JobRowDelegate : public QStyledItemDelegate {
  Q_OBJECT
 public:
  explicit JobRowDelegate(QObject* parent = nullptr);
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

  // The colours of the second line and of the age; the second line's follows the state.
  static QColor SubtitleColor(const Term<jobs::State>& state);
  static QColor AgeColor();
  // The second line as drawn in a row of that width (cut with an ellipsis).
  QString ShownSubtitle(const QModelIndex& index, int rowWidth) const;
  // The spinner's turn: the view advances it while running rows are on screen.
  void Advance() { ++phase_; }
  // Where the state symbol of a row sits.
  static QRect IconRect(const QRect& row);

 private:
  struct Layout {
    QRectF icon, text, age;
    QString ageText;
  };
  // A row's texts as laid out for a text column of a width: kept while the row's texts and the
  // width stay.
  struct Drawn {
    QString title;
    QString source;  // the second line as the row has it
    bool pill = false;
    double width = -1;
    QStringList lines;  // the title's, at most two
    QString subtitle;   // the second line, cut to fit beside the pill
  };
  Layout LayoutOf(const QRect& row, const QModelIndex& index) const;
  const Drawn& DrawnOf(const QModelIndex& index, double width) const;
  const QPixmap& Symbol(const Term<jobs::State>& state) const;
  QFont title_;
  QFont caption_;
  QFont caption2_;
  QFont pill_;
  int phase_ = 0;
  mutable std::map<std::string, QPixmap> symbols_;
  mutable QHash<QString, Drawn> drawn_;  // by job id
};

}  // namespace orvane::app
