/*
 * Builds the connectors page: an introduction, the configured connectors as cards, and a catalog
 * of the kinds that can be added. The page has no incremental update. Rebuild throws the sections
 * away and makes them again from AppModel, when the connectors or kinds change or when the width
 * calls for another number of columns. Showing the page or pressing refresh asks AppModel for new
 * data, and its Changed signal leads back to Rebuild. Card actions open the editor, log or login
 * sheet, and a save can lead on to the login.
 */
#include "Views/Connectors/connectors_view.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include "App/app_model.h"
#include "Util/qt_text.h"
#include "Views/Connectors/connector_card.h"
#include "Views/Connectors/connector_editor.h"
#include "Views/Connectors/connector_icon.h"
#include "Views/Library/row_text.h"
#include "Views/Settings/settings_parts.h"
#include "Views/components.h"

namespace orvane::app {
namespace {

constexpr int kColumnWidth = 940;
constexpr int kMinCell = 280;
constexpr int kGap = 12;

QLabel* GroupTitle(const QString& glyph, const QString& text, QWidget* parent) {
  QLabel* l = PlainLabel(glyph + QLatin1Char(' ') + text, parent);
  // SectionTitles finds headings by this object name and reads the accessible name, which holds
  // the text without the leading glyph.
  l->setObjectName(QStringLiteral("sectionTitle"));
  l->setAccessibleName(text);
  QFont f = l->font();
  f.setWeight(QFont::DemiBold);
  f.setPointSizeF(f.pointSizeF() * 1.1);
  l->setFont(f);
  return l;
}

}  // namespace

// One catalog entry. The count is fixed at construction, so a changed number of connectors shows
// only once the page is rebuilt with new cards. onAdd must hold a callable, because the click
// handler invokes it without a check and an empty std::function would throw.
ConnectorKindCard::ConnectorKindCard(const ConnectorKind& kind, int64_t added, std::function<void()> onAdd,
                                     QWidget* parent)
    : QFrame(parent), kind_(kind.id), onAdd_(std::move(onAdd)) {
  setObjectName(QStringLiteral("card"));
  setStyleSheet(QStringLiteral(
      "#card { background: palette(base); border: 1px solid rgba(0,0,0,20); border-radius: 10px; }"));
  setMinimumHeight(150);
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(14, 14, 14, 14);
  v->setSpacing(10);
  auto* top = new QHBoxLayout;
  top->setSpacing(10);
  top->addWidget(new ConnectorIcon(Q(kind.id), 34, this));
  QLabel* name = PlainLabel(Q(kind.name), this);
  QFont nf = name->font();
  nf.setWeight(QFont::DemiBold);
  name->setFont(nf);
  top->addWidget(name);
  top->addStretch(1);
  // With none added there is no pill at all, rather than one showing 0.
  if (added >= 1)
    top->addWidget(
        settings::Pill(QStringLiteral("已添加 ") + QString::number(added), QColor(52, 199, 89), this));
  v->addLayout(top);
  QLabel* desc = PlainLabel(Q(kind.description), this);
  desc->setWordWrap(true);
  desc->setStyleSheet(QStringLiteral("color: palette(mid);"));
  v->addWidget(desc);
  auto* bottom = new QHBoxLayout;
  QColor secondary(142, 142, 147);
  if (kind.qrLogin)
    bottom->addWidget(settings::Pill(QStringLiteral("\u25A6 扫码登录"), rowtext::Accent(), this));
  if (kind.proxy) bottom->addWidget(settings::Pill(QStringLiteral("可走代理"), secondary, this));
  if (kind.noOwner) bottom->addWidget(settings::Pill(QStringLiteral("本地入口"), secondary, this));
  bottom->addStretch(1);
  auto* add = new QPushButton(QStringLiteral("添加"), this);
  connect(add, &QPushButton::clicked, this, [this] { onAdd_(); });
  bottom->addWidget(add);
  v->addLayout(bottom);
  v->addStretch(1);
}

// Collects label texts at any depth below the card. The button is not a QLabel, so its caption is
// not included.
QStringList ConnectorKindCard::Texts() const {
  QStringList out;
  for (QLabel* l : findChildren<QLabel*>()) out << l->text();
  return out;
}

ConnectorsView::ConnectorsView(AppModel& app, Options options, QWidget* parent)
    : QWidget(parent), app_(app), options_(options) {
  setWindowTitle(QStringLiteral("连接器"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  auto* toolbar = new QHBoxLayout;
  toolbar->setContentsMargins(14, 8, 12, 0);
  auto* heading = PlainLabel(windowTitle(), this);
  heading->setFont(Fonts::Headline());
  toolbar->addWidget(heading);
  toolbar->addStretch(1);
  auto* refresh = new QPushButton(QStringLiteral("\u21BB 刷新"), this);
  refresh->setObjectName(QStringLiteral("refresh"));
  connect(refresh, &QPushButton::clicked, this, &ConnectorsView::Refresh);
  toolbar->addWidget(refresh);
  outer->addLayout(toolbar);
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* content = new QWidget(scroll);
  auto* centre = new QHBoxLayout(content);
  centre->setContentsMargins(0, 0, 0, 0);
  centre->addStretch(1);
  column_ = new QWidget(content);
  column_->setMaximumWidth(kColumnWidth);
  column_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  stack_ = new QVBoxLayout(column_);
  stack_->setContentsMargins(24, 24, 24, 24);
  stack_->setSpacing(24);
  // A stretch of 100 against 1 on either side gives the column nearly all the width until it
  // reaches its maximum of 940. Beyond that the two outer stretches share the rest and keep it
  // centred.
  centre->addWidget(column_, 100);
  centre->addStretch(1);
  scroll->setWidget(content);
  outer->addWidget(scroll, 1);
  // Other properties are ignored, so unrelated changes in the app do not rebuild the page.
  connect(&app_, &AppModel::Changed, this, [this](AppProperty p) {
    if (p == AppProperty::Connectors || p == AppProperty::ConnectorKinds) Rebuild();
  });
  // The first build uses whatever the model already holds. The request for newer data waits for
  // showEvent.
  Rebuild();
}

std::vector<ConnectorKind> ConnectorsView::CnKinds(const std::vector<ConnectorKind>& kinds) {
  std::vector<ConnectorKind> out;
  for (const auto& k : kinds) {
    if (k.region == "cn") out.push_back(k);
  }
  return out;
}

// The exact complement of CnKinds: a kind with an empty or unfamiliar region lands here, so each
// kind appears in one of the two groups and none is lost. Both keep the order of the input.
std::vector<ConnectorKind> ConnectorsView::GlobalKinds(const std::vector<ConnectorKind>& kinds) {
  std::vector<ConnectorKind> out;
  for (const auto& k : kinds) {
    if (k.region != "cn") out.push_back(k);
  }
  return out;
}

void ConnectorsView::Refresh() { app_.RefreshConnectors(); }

// Asks for current data whenever the page is shown, not just the first time. The present sections
// stay up meanwhile.
void ConnectorsView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  Refresh();
}

// Counts how many cells of at least 280 fit, with gaps of 12. The 48 is the column's left and
// right margin of 24 each. Adding one gap to the width makes up for the last cell having none
// after it: at 620 wide, (572 + 12) / 292 gives 2, and at 940 or more, 904 / 292 gives 3. Very
// small widths come out as 0 and are raised to 1.
int ConnectorsView::GridColumns() const {
  int width = std::min(kColumnWidth, std::max(0, this->width())) - 48;
  return std::max(1, (width + kGap) / (kMinCell + kGap));
}

void ConnectorsView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // Resizing within the same column count leaves the sections alone, as the layouts stretch by
  // themselves. Rebuild stores the new count, so crossing a threshold costs one rebuild.
  if (GridColumns() != lastColumns_) Rebuild();
}

QWidget* ConnectorsView::Catalog(const QString& title, const std::vector<ConnectorKind>& kinds,
                                 const QString& header) {
  auto* w = new QWidget(column_);
  auto* v = new QVBoxLayout(w);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(12);
  if (!title.isEmpty()) v->addWidget(GroupTitle(QStringLiteral("\u2295"), title, w));
  QLabel* h = PlainLabel(header, w);
  h->setObjectName(QStringLiteral("catalogHeader"));
  h->setStyleSheet(QStringLiteral("color: palette(mid); font-weight: 500;"));
  v->addWidget(h);
  auto* grid = new QGridLayout;
  grid->setHorizontalSpacing(kGap);
  grid->setVerticalSpacing(kGap);
  // Rebuild sets lastColumns_ before calling here, and GridColumns never gives less than 1, so the
  // division and remainder below are defined.
  int columns = lastColumns_;
  for (int c = 0; c < columns; ++c) grid->setColumnStretch(c, 1);
  int i = 0;
  for (const ConnectorKind& k : kinds) {
    int64_t added = std::count_if(app_.Connectors().begin(), app_.Connectors().end(),
                                  [&](const Connector& c) { return c.kind == k.id; });
    // The click handler keeps its own copy, because the list passed in is a local of Rebuild and
    // is gone by the time the button is pressed.
    ConnectorKind kind = k;
    auto* card = new ConnectorKindCard(
        k, added,
        [this, kind] {
          // An empty existing connector makes the editor add a new one. The id is created on the
          // click, so each opening gets its own.
          OpenEditor(ConnectorEditorItem{QUuid::createUuid(), kind, std::nullopt});
        },
        w);
    // Fills row by row: with 3 columns, the card at index 4 goes to row 1, column 1. Top alignment
    // keeps a short card from stretching to the height of its neighbours.
    grid->addWidget(card, i / columns, i % columns, Qt::AlignTop);
    ++i;
  }
  v->addLayout(grid);
  return w;
}

void ConnectorsView::Rebuild() {
  // Must come first: Catalog lays out its grid with this value, and resizeEvent compares against
  // it.
  lastColumns_ = GridColumns();
  // The old sections leave the tree at once (so nothing finds them) and are deleted later, since
  // a rebuild may run inside one of their own handlers.
  while (QLayoutItem* it = stack_->takeAt(0)) {
    if (QWidget* w = it->widget()) {
      w->hide();
      w->setParent(nullptr);
      w->deleteLater();
    }
    // takeAt hands ownership of the item to the caller. Deleting it does not delete its widget,
    // which is why that is handled separately above. The trailing stretch has no widget and is
    // freed here alone.
    delete it;
  }
  auto* intro = new QWidget(column_);
  auto* iv = new QVBoxLayout(intro);
  iv->setContentsMargins(0, 0, 0, 0);
  iv->setSpacing(6);
  QLabel* lead = PlainLabel(QStringLiteral("把聊天软件接进来：给机器人发链接，就是收藏。"), intro);
  QFont lf = lead->font();
  lf.setPointSizeF(lf.pointSizeF() * 1.25);
  lf.setWeight(QFont::DemiBold);
  lead->setFont(lf);
  iv->addWidget(lead);
  QLabel* more = PlainLabel(QStringLiteral("收到的消息先交给固定规则处理：识别链接、判重、查进度、搜索、统计"
                                           "，都不消耗 token。只有需要理解内容时才会调用模型。"),
                            intro);
  more->setWordWrap(true);
  more->setStyleSheet(QStringLiteral("color: palette(mid);"));
  iv->addWidget(more);
  stack_->addWidget(intro);

  const auto& connectors = app_.Connectors();
  const auto& kinds = app_.ConnectorKinds();
  if (!connectors.empty()) {
    auto* w = new QWidget(column_);
    auto* v = new QVBoxLayout(w);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(12);
    v->addWidget(GroupTitle(QStringLiteral("\u221E"), QStringLiteral("已添加"), w));
    for (const Connector& c : connectors) {
      // Stays empty when the kind is not in the list, for instance before the kinds have loaded.
      // The card is still made, so a configured connector does not disappear from the page.
      std::optional<ConnectorKind> kind;
      for (const auto& k : kinds) {
        if (k.id == c.kind) {
          kind = k;
          break;
        }
      }
      // Each action holds its own copy of the connector, so a later refresh of the model's list
      // cannot leave it with a dangling reference.
      ConnectorCard::Actions a{[this, c] { Edit(c); }, [this, c] { OpenLogs(c); },
                               [this, c] { OpenLogin(c); }};
      v->addWidget(new ConnectorCard(app_, c, kind, a, w));
    }
    stack_->addWidget(w);
  }
  auto cn = CnKinds(kinds);
  if (!cn.empty()) {
    stack_->addWidget(
        Catalog(connectors.empty() ? QStringLiteral("选择要接入的 IM") : QStringLiteral("添加连接器"), cn,
                QStringLiteral("国内")));
  }
  auto global = GlobalKinds(kinds);
  // The empty title leaves out the large heading, so this group reads as a continuation of the one
  // above it.
  if (!global.empty()) stack_->addWidget(Catalog(QString(), global, QStringLiteral("海外与其他")));
  stack_->addStretch(1);
}

// Searches below column_ only. Sections dropped by Rebuild have already lost their parent, so
// cards awaiting deletion are not returned.
QList<ConnectorCard*> ConnectorsView::Cards() const {
  QList<ConnectorCard*> out;
  for (ConnectorCard* c : column_->findChildren<ConnectorCard*>()) {
    out << c;
  }
  return out;
}

QList<ConnectorKindCard*> ConnectorsView::KindCards() const {
  QList<ConnectorKindCard*> out;
  for (ConnectorKindCard* c : column_->findChildren<ConnectorKindCard*>()) out << c;
  return out;
}

// Returns large headings and catalog headers together. The first are read by accessible name to
// leave out the glyph; the second have no glyph, so their text is used.
QStringList ConnectorsView::SectionTitles() const {
  QStringList out;
  for (QLabel* l : column_->findChildren<QLabel*>()) {
    if (l->objectName() == QLatin1String("sectionTitle")) out << l->accessibleName();
    if (l->objectName() == QLatin1String("catalogHeader")) out << l->text();
  }
  return out;
}

// Looks the kind up at the moment of the click, since the editor builds its form from the kind's
// field list. Without a match there is nothing to build, and the user gets an error toast instead.
void ConnectorsView::Edit(const Connector& c) {
  for (const auto& k : app_.ConnectorKinds()) {
    if (k.id == c.kind) return OpenEditor(ConnectorEditorItem{QUuid::createUuid(), k, c});
  }
  app_.ShowToast("不认识的连接器类型：" + c.kind, true);
}

// Opens the editor for adding or editing, replacing one that is still up. show returns at once, so
// the outcome arrives through the callback. That callback acts only if a login was asked for and
// the view still exists.
void ConnectorsView::OpenEditor(ConnectorEditorItem item) {
  if (editor_) editor_->deleteLater();
  QPointer<ConnectorsView> self(this);
  auto* e = new ConnectorEditor(
      app_, std::move(item),
      [self](const Connector& saved, bool thenLogin) {
        if (!thenLogin || !self) return;
        // The delay comes from the options. The view is the timer's context, so the login sheet is
        // not opened if the view is destroyed in the meantime. The saved connector is copied
        // because the callback receives just a reference.
        QTimer::singleShot(self->options_.loginDelay, self, [self, saved] {
          if (self) self->OpenLogin(saved);
        });
      },
      this);
  e->setAttribute(Qt::WA_DeleteOnClose);
  e->setWindowModality(Qt::WindowModal);
  editor_ = e;
  e->show();
}

void ConnectorsView::OpenLogs(const Connector& c) {
  if (logs_) logs_->deleteLater();
  auto* s = new ConnectorLogsSheet(app_, c, this);
  // Closing the sheet also deletes it, so no caller has to free it. Window modality blocks this
  // window but not other top-level windows of the app.
  s->setAttribute(Qt::WA_DeleteOnClose);
  s->setWindowModality(Qt::WindowModal);
  logs_ = s;
  s->show();
}

// Reached from a card's login action and, after loginDelay, from an editor saved with login. The
// options pass on the poll gap and the closing delay, so both can be set from outside the view.
void ConnectorsView::OpenLogin(const Connector& c) {
  if (login_) login_->deleteLater();
  auto* s = new QRLoginSheet(app_, c, options_.login, this);
  s->setAttribute(Qt::WA_DeleteOnClose);
  s->setWindowModality(Qt::WindowModal);
  login_ = s;
  s->show();
}

}  // namespace orvane::app
