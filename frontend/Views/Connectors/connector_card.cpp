#include "Views/Connectors/connector_card.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>
#include <ctime>

#include "App/app_model.h"
#include "Core/api_client.h"
#include "Core/api_error.h"
#include "Util/fmt.h"
#include "Util/labels.h"
#include "Util/qt_text.h"
#include "Views/Connectors/connector_icon.h"
#include "Views/Library/row_text.h"
#include "Views/Settings/settings_parts.h"
#include "Views/components.h"
#include "Views/theme.h"

namespace orvane::app {
namespace {

// Plain text in a colour of its own: the quiet mid tone of the card's facts, or a warning's.
QLabel* TintedLabel(const QString& text, QWidget* parent, const char* style = "color: palette(mid);") {
  QLabel* l = PlainLabel(text, parent);
  l->setStyleSheet(QString::fromLatin1(style));
  return l;
}

QWidget* Fact(const QString& glyph, const QString& text, QWidget* parent) {
  auto* w = new QWidget(parent);
  auto* h = new QHBoxLayout(w);
  h->setContentsMargins(0, 0, 0, 0);
  h->setSpacing(5);
  h->addWidget(TintedLabel(glyph, w));
  h->addWidget(TintedLabel(text, w));
  return w;
}

}  // namespace

QColor ConnectorStateColor(const Term<ConnectorStatus>& state) {
  if (state == ConnectorStatus::Connected) return QColor(52, 199, 89);
  if (state == ConnectorStatus::Connecting) return QColor(255, 149, 0);
  if (state == ConnectorStatus::Error || state == ConnectorStatus::CircuitOpen) return QColor(255, 59, 48);
  return QColor(142, 142, 147);
}

ConnectorCard::ConnectorCard(AppModel& app, Connector connector, std::optional<ConnectorKind> kind,
                             Actions actions, QWidget* parent)
    : QFrame(parent),
      app_(app),
      connector_(std::move(connector)),
      kind_(std::move(kind)),
      actions_(std::move(actions)) {
  setObjectName(QStringLiteral("card"));
  setStyleSheet(QStringLiteral(
      "#card { background: palette(base); border: 1px solid rgba(0,0,0,20); border-radius: 10px; }"));
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(14, 14, 14, 14);
  v->setSpacing(12);
  v->addLayout(BuildHeader());
  v->addLayout(BuildFacts());
  AddNotices(v);
  v->addLayout(BuildActions());
}

// Icon, name and state, the enable switch.
QHBoxLayout* ConnectorCard::BuildHeader() {
  const Connector& c = connector_;
  auto* header = new QHBoxLayout;
  header->setSpacing(12);
  header->addWidget(new ConnectorIcon(Q(c.kind), 38, this));
  auto* titles = new QVBoxLayout;
  titles->setSpacing(3);
  auto* nameRow = new QHBoxLayout;
  nameRow->setSpacing(8);
  QLabel* name = PlainLabel(Q(c.name), this);
  QFont nf = name->font();
  nf.setWeight(QFont::DemiBold);
  name->setFont(nf);
  nameRow->addWidget(name);
  if (kind_ && kind_->name != c.name) nameRow->addWidget(TintedLabel(Q(kind_->name), this));
  nameRow->addStretch(1);
  titles->addLayout(nameRow);
  auto* stateRow = new QHBoxLayout;
  stateRow->setSpacing(6);
  QLabel* dot = PlainLabel(QStringLiteral("\u25CF"), this);
  dot->setObjectName(QStringLiteral("stateDot"));
  dot->setStyleSheet(QStringLiteral("color: %1;").arg(ConnectorStateColor(c.state).name()));
  stateRow->addWidget(dot);
  stateRow->addWidget(TintedLabel(Q(Labels::ConnectorState(c.state)), this));
  if (!c.detail.empty()) stateRow->addWidget(TintedLabel(QStringLiteral("· ") + Q(c.detail), this));
  stateRow->addStretch(1);
  titles->addLayout(stateRow);
  header->addLayout(titles, 1);
  enable_ = new QCheckBox(this);
  enable_->setAccessibleName(QStringLiteral("启用"));
  enable_->setChecked(c.enabled);
  // The switch follows the record only: a flip sends the change and puts the switch back until the
  // refreshed record arrives.
  connect(enable_, &QCheckBox::clicked, this, [this](bool on) {
    enable_->setChecked(connector_.enabled);
    FlipEnabled(on);
  });
  header->addWidget(enable_);
  return header;
}

// Owner, messages received, the last event and reconnects.
QHBoxLayout* ConnectorCard::BuildFacts() {
  const Connector& c = connector_;
  auto* facts = new QHBoxLayout;
  facts->setSpacing(16);
  if (!Ownerless()) {
    if (!c.owner.empty()) {
      facts->addWidget(Fact(QStringLiteral("\u2714"),
                            QStringLiteral("所有者 ") + Q(c.ownerName.empty() ? c.owner : c.ownerName),
                            this));
    } else if (c.enabled && !c.pairCode.empty()) {
      facts->addWidget(PairCode());
    } else if (c.enabled) {
      facts->addWidget(
          Fact(QStringLiteral("\u25C7"), QStringLiteral("还没有所有者：连接成功后这里会显示配对码"), this));
    }
  }
  if (c.received >= 1) {
    QString n = Fmt::Number(c.received);
    if (n.isEmpty()) n = QString::number(c.received);
    facts->addWidget(
        Fact(QStringLiteral("\u21E9"), QStringLiteral("已收到 ") + n + QStringLiteral(" 条"), this));
  }
  if (c.lastEventAt >= 1) {
    facts->addWidget(Fact(QStringLiteral("\u25F7"),
                          QStringLiteral("最近 ") + Fmt::Relative(c.lastEventAt, std::time(nullptr)), this));
  }
  if (c.reconnects >= 1) {
    facts->addWidget(Fact(QStringLiteral("\u21BB"),
                          QStringLiteral("重连 ") + QString::number(c.reconnects) + QStringLiteral(" 次"),
                          this));
  }
  facts->addStretch(1);
  return facts;
}

// The code the owner sends the bot in private, with a button that copies it.
QWidget* ConnectorCard::PairCode() {
  const Connector& c = connector_;
  auto* w = new QWidget(this);
  auto* h = new QHBoxLayout(w);
  h->setContentsMargins(0, 0, 0, 0);
  h->setSpacing(6);
  h->addWidget(TintedLabel(QStringLiteral("\u25C7"), w));
  h->addWidget(TintedLabel(QStringLiteral("还没有所有者：私聊机器人，发送配对码"), w));
  QLabel* code = PlainLabel(Q(c.pairCode), w);
  code->setObjectName(QStringLiteral("pairCode"));
  QFont mf(QStringLiteral("monospace"));
  mf.setWeight(QFont::DemiBold);
  code->setFont(mf);
  code->setTextInteractionFlags(Qt::TextSelectableByMouse);
  h->addWidget(code);
  auto* copy = new QToolButton(w);
  copy->setObjectName(QStringLiteral("copyPairCode"));
  copy->setText(Theme::Glyph("doc.on.doc"));
  copy->setAutoRaise(true);
  copy->setToolTip(QStringLiteral("复制配对码"));
  const QString pair = Q(c.pairCode);
  connect(copy, &QToolButton::clicked, this, [pair] {
    QApplication::clipboard()->clear();
    QApplication::clipboard()->setText(pair);
  });
  h->addWidget(copy);
  return w;
}

// The last error while the connector is not connected, and the login hint of a QR kind not yet
// logged in.
void ConnectorCard::AddNotices(QVBoxLayout* v) {
  const Connector& c = connector_;
  if (c.enabled && !c.lastError.empty() && c.state != ConnectorStatus::Connected) {
    QLabel* e = TintedLabel(QStringLiteral("\u26A0 ") + Q(c.lastError), this, "color: #f39c12;");
    e->setObjectName(QStringLiteral("lastError"));
    e->setWordWrap(true);
    e->setTextInteractionFlags(Qt::TextSelectableByMouse);
    v->addWidget(e);
  }
  if (QRKind() && !c.configured) {
    auto* h = new QHBoxLayout;
    h->setSpacing(8);
    QLabel* g = PlainLabel(QStringLiteral("\u25A6"), this);
    g->setStyleSheet(QStringLiteral("color: %1;").arg(rowtext::Accent().name()));
    h->addWidget(g);
    QLabel* hint = TintedLabel(QStringLiteral("还没有登录，点「扫码登录」用手机确认后即可使用。"), this);
    hint->setObjectName(QStringLiteral("loginHint"));
    h->addWidget(hint);
    h->addStretch(1);
    v->addLayout(h);
  }
}

// Log in, test, the message log and the editor, then the menu with the rarer actions.
QHBoxLayout* ConnectorCard::BuildActions() {
  const Connector& c = connector_;
  auto* actionsRow = new QHBoxLayout;
  actionsRow->setSpacing(8);
  if (QRKind()) {
    login_ = new QPushButton(c.configured ? QStringLiteral("重新扫码") : QStringLiteral("扫码登录"), this);
    if (!c.configured) login_->setDefault(true);
    connect(login_, &QPushButton::clicked, this, [this] {
      if (actions_.onLogin) actions_.onLogin();
    });
    actionsRow->addWidget(login_);
  }
  test_ = new QPushButton(QStringLiteral("测试连接"), this);
  connect(test_, &QPushButton::clicked, this, &ConnectorCard::Test);
  actionsRow->addWidget(test_);
  auto* logs = new QPushButton(QStringLiteral("消息日志"), this);
  connect(logs, &QPushButton::clicked, this, [this] {
    if (actions_.onLogs) actions_.onLogs();
  });
  actionsRow->addWidget(logs);
  auto* edit = new QPushButton(QStringLiteral("编辑"), this);
  connect(edit, &QPushButton::clicked, this, [this] {
    if (actions_.onEdit) actions_.onEdit();
  });
  actionsRow->addWidget(edit);
  actionsRow->addStretch(1);
  auto* more = new QToolButton(this);
  more->setText(QStringLiteral("\u22EF"));
  more->setAutoRaise(true);
  more->setPopupMode(QToolButton::InstantPopup);
  menu_ = new QMenu(more);
  const std::string id = c.id;
  AppModel* model = &app_;
  menu_->addAction(QStringLiteral("重启连接"), this, [model, id] { model->RestartConnector(id); });
  if (!Ownerless()) menu_->addAction(QStringLiteral("重置所有者"), this, &ConnectorCard::ResetOwner);
  menu_->addSeparator();
  menu_->addAction(QStringLiteral("删除…"), this, &ConnectorCard::Remove);
  more->setMenu(menu_);
  actionsRow->addWidget(more);
  return actionsRow;
}

QStringList ConnectorCard::Texts() const {
  QStringList out;
  for (QLabel* l : findChildren<QLabel*>()) {
    if (l->isVisibleTo(this)) out << l->text();
  }
  return out;
}

void ConnectorCard::FlipEnabled(bool on) {
  AppModel* app = &app_;
  if (!app->API()) {
    app->Report(std::string(kCoreNotReady));
    return;
  }
  const Connector c = connector_;
  QJsonObject body{{"id", Q(c.id)},
                   {"kind", Q(c.kind)},
                   {"name", Q(c.name)},
                   {"enabled", on},
                   {"settings", QJsonObject()},
                   {"secrets", QJsonObject()},
                   {"clear_secrets", QJsonArray()}};
  app->API()->Post<ConnectorOut>(QStringLiteral("connectors/save"), body, std::nullopt,
                                 [app](CallResult<ConnectorOut> r) {
                                   if (!r) return app->Report(r.error());
                                   app->RefreshConnectors();
                                 });
}

void ConnectorCard::Test() {
  if (testing_) return;
  testing_ = true;
  test_->setEnabled(false);
  test_->setText(QStringLiteral("…"));
  QPointer<ConnectorCard> self(this);
  AppModel* app = &app_;
  const std::string name = connector_.name;
  app->TestConnector(connector_.id, [self, app, name](std::optional<TestOut> r) {
    if (r) {
      if (r->ok) {
        app->ShowToast(name + " 连接正常", false);
      } else {
        app->ShowToast(r->error.empty() ? "连接失败" : r->error, true);
      }
    }
    if (!self) return;
    self->testing_ = false;
    self->test_->setEnabled(true);
    self->test_->setText(QStringLiteral("测试连接"));
  });
}

void ConnectorCard::ResetOwner() {
  Platform::Alert a{Platform::AlertStyle::Warning,
                    "重置「" + connector_.name + "」的所有者？",
                    "重置后会生成新的配对码；在机器人私聊里发出新配对码的人会成为新的所有者。",
                    {"重置", "取消"},
                    0};
  if (settings::Confirm(app_, a) != 0) return;
  app_.ResetOwner(connector_.id);
}

void ConnectorCard::Remove() {
  Platform::Alert a{Platform::AlertStyle::Warning,
                    "删除「" + connector_.name + "」？",
                    "会删除这个连接器的配置、凭据和消息日志。已收藏的文章不受影响。",
                    {"删除", "取消"},
                    0};
  if (settings::Confirm(app_, a) != 0) return;
  app_.DeleteConnector(connector_.id);
}

}  // namespace orvane::app
