/*
 * Runs a modal form for one provider, with saving, model fetching and testing as chained
 * asynchronous requests. The constructor builds the widgets, connects their signals and then loads
 * the item, in that order. Fetching, testing and saving each mark the editor busy, go through
 * Persist, and carry on only if a saved provider comes back. What the user picked or started is
 * held in members, and Refresh redraws the widgets from them. Answers can arrive after the dialog
 * is gone, so the callbacks hold it through a QPointer and keep the app model in a pointer of its
 * own.
 */
#include "Views/Settings/provider_editor.h"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <algorithm>

#include "App/app_model.h"
#include "Util/qt_text.h"
#include "Views/components.h"

namespace orvane::app {

namespace {
// Find's result is used without a null check, so the preset table must keep the ids "openai" and
// "anthropic". Any other kind falls back to the OpenAI address.
QString Placeholder(const std::string& kind) {
  return Q(ProviderPreset::Find(kind == "anthropic" ? "anthropic" : "openai")->baseURL);
}
}  // namespace

// The order is kept and so are duplicates. For example "a,b", an empty line and " c ," give a, b,
// c: the empty line and the piece after the last comma are dropped.
QStringList ProviderEditor::ParseModels(const QString& text) {
  QStringList out;
  for (const QString& line : text.split(QLatin1Char('\n'))) {
    for (const QString& piece : line.split(QLatin1Char(','))) {
      QString t = piece.trimmed();
      if (!t.isEmpty()) out << t;
    }
  }
  return out;
}

ProviderEditor::ProviderEditor(AppModel& app, ProviderEditorItem item, QWidget* parent)
    : QDialog(parent), app_(app), item_(std::move(item)) {
  setModal(true);
  resize(600, 640);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  title_ = new QLabel(this);
  title_->setTextFormat(Qt::PlainText);
  QFont tf = title_->font();
  tf.setPointSizeF(tf.pointSizeF() + 3);
  tf.setWeight(QFont::DemiBold);
  title_->setFont(tf);
  // The room around the title belongs to a layout: a label's own margins are dropped when the
  // style sheets of its neighbours polish it again.
  auto* head = new QVBoxLayout;
  head->setContentsMargins(20, 20, 20, 20);
  head->addWidget(title_);
  outer->addLayout(head);
  outer->addWidget(SunkenLine(this));

  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* body = new QWidget(scroll);
  auto* form = new QFormLayout(body);
  form->setContentsMargins(20, 20, 20, 20);
  form->setVerticalSpacing(14);
  form->setHorizontalSpacing(12);
  form->setLabelAlignment(Qt::AlignRight);
  AddEndpointRows(form, body);
  AddModelRows(form, body);
  // Needed before Load: filling in the models text calls RefreshModelPickers, which hides or shows
  // a row through form_.
  form_ = form;
  form->addRow(SunkenLine(this));
  form->addRow(QStringLiteral("连通测试"), BuildTestBox(body));
  scroll->setWidget(body);
  outer->addWidget(scroll, 1);
  outer->addWidget(SunkenLine(this));
  outer->addLayout(BuildFooter());
  // The signals are connected only once all widgets exist, because a changed field calls Refresh,
  // and that touches widgets from every builder, the footer included. Load comes last and sets off
  // the same signals.
  WireFields();
  Load();
}

// Name, protocol, address, key (or the note that saving clears it) and proxy.
void ProviderEditor::AddEndpointRows(QFormLayout* form, QWidget* body) {
  name_ = new QLineEdit(body);
  name_->setPlaceholderText(QStringLiteral("例如 DeepSeek"));
  form->addRow(QStringLiteral("名称"), name_);
  kind_ = new QComboBox(body);
  // The item data is what Persist sends as "kind". Load selects by position, so OpenAI must stay
  // at 0 and Anthropic at 1.
  kind_->addItem(QStringLiteral("OpenAI 兼容"), QStringLiteral("openai"));
  kind_->addItem(QStringLiteral("Anthropic"), QStringLiteral("anthropic"));
  kind_->setFixedWidth(240);
  form->addRow(QStringLiteral("协议"), kind_);
  baseURL_ = new QLineEdit(body);
  form->addRow(QStringLiteral("接口地址"), baseURL_);

  // Page 0 holds the key field and page 1 the note that saving clears the key; Refresh picks the
  // page from clearKeyOn_.
  keyStack_ = new QStackedWidget(body);
  auto* keyRow = new QWidget(keyStack_);
  auto* kr = new QHBoxLayout(keyRow);
  kr->setContentsMargins(0, 0, 0, 0);
  key_ = new QLineEdit(keyRow);
  key_->setEchoMode(QLineEdit::Password);
  clearKey_ = new QPushButton(QStringLiteral("清除"), keyRow);
  kr->addWidget(key_, 1);
  kr->addWidget(clearKey_);
  auto* clearRow = new QWidget(keyStack_);
  auto* cr = new QHBoxLayout(clearRow);
  cr->setContentsMargins(0, 0, 0, 0);
  auto* willClear = new QLabel(QStringLiteral("保存后清除"), clearRow);
  willClear->setStyleSheet(QStringLiteral("color: #d97706;"));
  undoClear_ = new QPushButton(QStringLiteral("撤销"), clearRow);
  cr->addWidget(willClear);
  cr->addWidget(undoClear_);
  cr->addStretch(1);
  keyStack_->addWidget(keyRow);
  keyStack_->addWidget(clearRow);
  // As tall as a field: the form's spare height goes below its rows, not into this one.
  keyStack_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  form->addRow(QStringLiteral("API Key"), keyStack_);

  proxy_ = new QCheckBox(QStringLiteral("通过网络设置里的代理访问"), body);
  form->addRow(QStringLiteral("代理"), proxy_);
}

// The model list with its fetch button, then the pick of the default model.
void ProviderEditor::AddModelRows(QFormLayout* form, QWidget* body) {
  auto* modelsBox = new QWidget(body);
  auto* mv = new QVBoxLayout(modelsBox);
  mv->setContentsMargins(0, 0, 0, 0);
  mv->setSpacing(6);
  models_ = new QPlainTextEdit(modelsBox);
  models_->setTabChangesFocus(true);  // one model per line; Tab goes on to the next field
  QFont mono(QStringLiteral("monospace"));
  mono.setStyleHint(QFont::Monospace);
  mono.setPointSizeF(12);
  models_->setFont(mono);
  models_->setFixedHeight(104);
  mv->addWidget(models_);
  auto* fr = new QHBoxLayout();
  fetch_ = new QPushButton(QStringLiteral("从接口获取模型列表"), modelsBox);
  auto* hint = new QLabel(QStringLiteral("每行一个模型名，也可以手动填写"), modelsBox);
  hint->setStyleSheet(QStringLiteral("color: palette(midlight);"));
  fr->addWidget(fetch_);
  fr->addWidget(hint, 1);
  mv->addLayout(fr);
  form->addRow(QStringLiteral("模型"), modelsBox);

  // The form finds a row by its field widget, so the picker and its stretch share this wrapper,
  // which RefreshModelPickers hands to setRowVisible.
  defaultRow_ = new QWidget(body);
  auto* dr = new QHBoxLayout(defaultRow_);
  dr->setContentsMargins(0, 0, 0, 0);
  defaultModel_ = new QComboBox(defaultRow_);
  defaultModel_->setMaximumWidth(300);
  dr->addWidget(defaultModel_);
  dr->addStretch(1);
  form->addRow(QStringLiteral("默认模型"), defaultRow_);
}

// The model to test with, the button that saves and tests, and the result.
QWidget* ProviderEditor::BuildTestBox(QWidget* body) {
  auto* testBox = new QWidget(body);
  auto* tv = new QVBoxLayout(testBox);
  tv->setContentsMargins(0, 0, 0, 0);
  auto* tr = new QHBoxLayout();
  testModel_ = new QComboBox(testBox);
  testModel_->setMaximumWidth(240);
  testButton_ = new QPushButton(QStringLiteral("保存并测试"), testBox);
  tr->addWidget(testModel_);
  tr->addWidget(testButton_);
  tr->addStretch(1);
  tv->addLayout(tr);
  testResult_ = new QLabel(testBox);
  // The reply and the error text come from outside; as plain text they are shown literally, even
  // when they look like HTML.
  testResult_->setTextFormat(Qt::PlainText);
  testResult_->setWordWrap(true);
  testResult_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  tv->addWidget(testResult_);
  return testBox;
}

// The layout has no parent when it is returned; the constructor adds it to the outer layout, which
// takes it over.
QHBoxLayout* ProviderEditor::BuildFooter() {
  auto* footer = new QHBoxLayout();
  footer->setContentsMargins(16, 16, 16, 16);
  auto* cancel = new QPushButton(QStringLiteral("取消"), this);
  // Push buttons in a dialog are auto-default, so without this a focused Cancel would take the
  // Return key from Save.
  cancel->setAutoDefault(false);
  saving_ = new QLabel(QStringLiteral("…"), this);
  save_ = new QPushButton(QStringLiteral("保存"), this);
  save_->setDefault(true);
  footer->addWidget(cancel);
  footer->addStretch(1);
  footer->addWidget(saving_);
  footer->addWidget(save_);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  return footer;
}

// The buttons' actions, and the fields that redraw the editor when they change.
void ProviderEditor::WireFields() {
  connect(save_, &QPushButton::clicked, this, &ProviderEditor::Done);
  connect(fetch_, &QPushButton::clicked, this, &ProviderEditor::FetchModels);
  connect(testButton_, &QPushButton::clicked, this, &ProviderEditor::Test);
  // The typed text goes as well, and the page with the field is hidden, so the next save carries
  // clear_key without a new key beside it.
  connect(clearKey_, &QPushButton::clicked, this, [this] {
    clearKeyOn_ = true;
    key_->clear();
    Refresh();
  });
  // Undo only drops the mark; text typed before the clearing does not come back.
  connect(undoClear_, &QPushButton::clicked, this, [this] {
    clearKeyOn_ = false;
    Refresh();
  });
  connect(name_, &QLineEdit::textChanged, this, &ProviderEditor::Refresh);
  connect(kind_, &QComboBox::currentIndexChanged, this, &ProviderEditor::Refresh);
  connect(models_, &QPlainTextEdit::textChanged, this, &ProviderEditor::RefreshModelPickers);
  // An empty text while the list still has entries means that nothing is selected, and the
  // remembered model is kept. It is forgotten only when the list itself is empty.
  connect(testModel_, &QComboBox::currentTextChanged, this, [this](const QString& t) {
    if (!t.isEmpty() || testModel_->count() == 0) testModelValue_ = t;
  });
  // The item data is stored, not the label: the first entry carries an empty string, which Done
  // reads as no choice.
  connect(defaultModel_, &QComboBox::currentIndexChanged, this,
          [this](int i) { defaultModelValue_ = i < 0 ? QString() : defaultModel_->itemData(i).toString(); });
  // Roles can change while the editor is open, and they decide whether the default model row is
  // shown.
  connect(&app_, &AppModel::Changed, this, [this](AppProperty p) {
    if (p == AppProperty::Roles) RefreshModelPickers();
  });
}

QString ProviderEditor::Title() const { return title_->text(); }

// Looked up afresh on each call, so Done can get another answer than the last redraw did if the
// role was assigned in between.
bool ProviderEditor::NeedsDefaultModel() const { return app_.Roles().count("default") == 0; }

// An existing provider wins over a preset, and with neither the form stays blank. Only an existing
// one sets providerID_, so a form filled from a preset is still saved as a new provider.
void ProviderEditor::Load() {
  if (item_.existing) {
    const Provider& p = *item_.existing;
    providerID_ = p.id;
    name_->setText(Q(p.name));
    kind_->setCurrentIndex(p.kind == "anthropic" ? 1 : 0);
    baseURL_->setText(Q(p.baseURL));
    // Only the fact that a key is stored is taken over. The field stays blank, and Refresh tells
    // the user so through its placeholder.
    hadKey_ = p.hasKey;
    proxy_->setChecked(p.useProxy);
    // The line feed goes before each name but the first, so a and b become two lines with no empty
    // one at the end.
    models_->setPlainText(Q(p.models.empty() ? std::string() : [&] {
      std::string s;
      for (size_t i = 0; i < p.models.size(); ++i) s += (i ? "\n" : "") + p.models[i];
      return s;
    }()));
  } else if (item_.preset) {
    const ProviderPreset& p = *item_.preset;
    // The name of the "custom" preset describes a kind of endpoint, so the field starts blank and
    // Save stays off until a name is typed.
    name_->setText(p.id == "custom" ? QString() : Q(p.name));
    kind_->setCurrentIndex(p.kind == "anthropic" ? 1 : 0);
    baseURL_->setText(Q(p.baseURL));
    proxy_->setChecked(p.overseas);
  }
  QStringList models = ParseModels(models_->toPlainText());
  // Setting the models text has already filled the pickers, but with no remembered test model and
  // so no selection. The value is set first and the pickers are rebuilt after it, which selects
  // the first name.
  testModelValue_ = models.isEmpty() ? QString() : models.first();
  RefreshModelPickers();
  Refresh();
}

namespace {
// A model picker as wide as its longest name, up to its maximum; the list it opens always shows
// the names whole.
void FitToNames(QComboBox* c) {
  c->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  c->view()->setTextElideMode(Qt::ElideNone);
  // Measured from the names themselves: the list's own size hint is not ready before it is shown.
  QFontMetrics fm(c->view()->font());
  int widest = 0;
  for (int i = 0; i < c->count(); ++i) widest = std::max(widest, fm.horizontalAdvance(c->itemText(i)));
  // With a widest name of 200 pixels and a frame of 1 the list gets 200 + 2 + 24 = 226 pixels. An
  // empty list gets the frame and the margin alone.
  c->view()->setMinimumWidth(widest + 2 * c->view()->frameWidth() + 24);  // item margins and a scroll bar
}
}  // namespace

// Rebuilds both lists from the models text on every edit. The test pick survives a name that is
// briefly missing: with "b" remembered, changing the line "b" to "bx" leaves the picker without a
// selection, and changing it back selects "b" again.
void ProviderEditor::RefreshModelPickers() {
  QStringList models = ParseModels(models_->toPlainText());
  {
    // Without the blocker, clearing the list would report an empty text and adding items would
    // report the first name, and either would overwrite testModelValue_.
    QSignalBlocker b(testModel_);
    testModel_->clear();
    testModel_->addItems(models);
    testModel_->setCurrentIndex(static_cast<int>(models.indexOf(testModelValue_)));
    testModel_->setEnabled(!models.isEmpty());
  }
  {
    // Blocked for the same reason: the index changes during the rebuild are not picks by the user.
    QSignalBlocker b(defaultModel_);
    defaultModel_->clear();
    defaultModel_->addItem(QStringLiteral("先不指定"), QString());
    for (const QString& m : models) defaultModel_->addItem(m, m);
    int at = defaultModel_->findData(defaultModelValue_);
    defaultModel_->setCurrentIndex(at < 0 ? 0 : at);
  }
  // The row goes as a whole, its label included, while there is no model to choose.
  form_->setRowVisible(defaultRow_, NeedsDefaultModel() && !models.isEmpty());
  FitToNames(testModel_);
  FitToNames(defaultModel_);
  Refresh();
}

// Changes no state member and none of the fields whose signals are connected, so any handler can
// call it without starting a loop.
void ProviderEditor::Refresh() {
  title_->setText(providerID_ ? QStringLiteral("编辑「") + name_->text() + QStringLiteral("」")
                              : QStringLiteral("添加模型供应商"));
  std::string kind = kind_->currentData().toString().toStdString();
  baseURL_->setPlaceholderText(Placeholder(kind));
  keyStack_->setCurrentIndex(clearKeyOn_ ? 1 : 0);
  key_->setPlaceholderText(hadKey_ ? QStringLiteral("已设置，留空则保持不变")
                                   : QStringLiteral("sk-…（本机 Ollama 之类可留空）"));
  clearKey_->setVisible(hadKey_);
  // One action at a time: Fetch, Test and Save are all off while any of them runs. The fields and
  // Cancel stay usable, so the text can change or the dialog close before an answer arrives.
  bool idle = busy_ == Busy::None;
  bool hasModels = !ParseModels(models_->toPlainText()).isEmpty();
  QString name = name_->text();
  // Starts as true, so an empty name counts as blank without the loop running; one character other
  // than a space or tab makes it false for good.
  bool blankName = true;
  for (QChar c : name) blankName = blankName && (c == QLatin1Char(' ') || c == QLatin1Char('\t'));
  save_->setEnabled(idle && !blankName);
  fetch_->setEnabled(idle);
  fetch_->setText(busy_ == Busy::Fetch ? QStringLiteral("…") : QStringLiteral("从接口获取模型列表"));
  testButton_->setEnabled(idle && hasModels);
  testButton_->setText(busy_ == Busy::Test ? QStringLiteral("…") : QStringLiteral("保存并测试"));
  saving_->setVisible(busy_ == Busy::Save);
  // Nothing is shown until a test has given a result. An earlier result stays visible while the
  // next test runs.
  if (!testResultValue_) {
    testResult_->setVisible(false);
  } else {
    testResult_->setVisible(true);
    const ProviderTestOut& r = *testResultValue_;
    if (r.ok) {
      QString t = QStringLiteral("✔ 连通，") + QString::number(r.ms) + QStringLiteral(" ms");
      if (!r.reply.empty()) t += QStringLiteral("，回复：") + Q(r.reply);
      testResult_->setText(t);
      testResult_->setStyleSheet(QStringLiteral("color: #16a34a;"));
    } else {
      testResult_->setText(QStringLiteral("✘ ") + Q(r.error));
      testResult_->setStyleSheet(QStringLiteral("color: #dc2626;"));
    }
  }
}

void ProviderEditor::SetBusy(Busy b) {
  busy_ = b;
  Refresh();
}

// Posts the form, has the app model refresh its providers and only then hands the saved provider
// to done. A failure is reported here and passed on as nullopt, so callers need not report it
// again. Without an API client done runs before Persist returns. It also runs when the dialog is
// already gone, so callers must test their own pointer.
void ProviderEditor::Persist(std::function<void(std::optional<Provider>)> done) {
  QJsonArray models;
  for (const QString& m : ParseModels(models_->toPlainText())) models.append(m);
  QJsonObject body{{"name", name_->text().trimmed()},
                   {"kind", kind_->currentData().toString()},
                   {"base_url", baseURL_->text().trimmed()},
                   {"use_proxy", proxy_->isChecked()},
                   {"models", models}};
  // Left out on the first save of a new provider and taken from the answer after that, so fetching
  // and then saving edits one provider instead of adding two.
  if (providerID_) body.insert("id", Q(*providerID_));
  QString key = key_->text().trimmed();
  // A blank field sends no api_key at all, in line with the placeholder that promises to keep a
  // stored key.
  if (!key.isEmpty()) body.insert("api_key", key);
  if (clearKeyOn_) body.insert("clear_key", true);
  APIClient* api = app_.API();
  if (!api) {
    app_.Report(CallFailure{false, APIError::Unreachable(kCoreNotReady)});
    return done(std::nullopt);
  }
  QPointer<ProviderEditor> self(this);
  // Kept apart from self so that errors are still reported and the providers still refreshed after
  // the dialog has closed; the app model must outlive the request.
  AppModel* app = &app_;
  api->Post<Provider>("providers/save", body, std::nullopt, [self, app, done](CallResult<Provider> r) {
    if (!r) {
      app->Report(r.error());
      return done(std::nullopt);
    }
    Provider saved = std::move(*r);
    app->RefreshProviders([self, saved, done] {
      if (self) {
        // From here on the form edits the saved provider. The typed key and the clear mark are
        // dropped, so the next save neither sends the key again nor clears it.
        self->providerID_ = saved.id;
        self->hadKey_ = saved.hasKey;
        self->key_->clear();
        self->clearKeyOn_ = false;
        self->Refresh();
      }
      done(saved);
    });
  });
}

// Saves first because the list is requested by provider id. The fetched names only replace the
// text in the form; they reach the core with the next save.
void ProviderEditor::FetchModels() {
  SetBusy(Busy::Fetch);
  QPointer<ProviderEditor> self(this);
  AppModel* app = &app_;
  Persist([self, app](std::optional<Provider> saved) {
    if (!saved) {
      if (self) self->SetBusy(Busy::None);
      return;
    }
    app->FetchModels(saved->id, [self, app](std::optional<std::vector<std::string>> models) {
      if (!self) return;
      // An empty answer leaves the typed names alone and asks for manual entry. No answer at all
      // also leaves them and only ends the busy state.
      if (models && models->empty()) {
        app->ShowToast("接口没有返回模型，请手动填写", true);
      } else if (models) {
        QStringList list;
        for (const std::string& m : *models) list << Q(m);
        // Must come before the text is set, because that rebuilds the pickers from this value. A
        // pick that is still listed stays; with "m3" remembered and m1, m2 fetched it becomes m1.
        if (self->testModelValue_.isEmpty() || !list.contains(self->testModelValue_))
          self->testModelValue_ = list.first();
        self->models_->setPlainText(list.join(QLatin1Char('\n')));
        app->ShowToast("获取到 " + std::to_string(models->size()) + " 个模型", false);
      }
      self->SetBusy(Busy::None);
    });
  });
}

// Saves first, so the test runs against the provider as the form now describes it, and a failed
// save ends it without a test.
void ProviderEditor::Test() {
  SetBusy(Busy::Test);
  QPointer<ProviderEditor> self(this);
  AppModel* app = &app_;
  Persist([self, app](std::optional<Provider> saved) {
    if (!self) return;
    if (!saved) return self->SetBusy(Busy::None);
    QStringList models = ParseModels(self->models_->toPlainText());
    // The remembered pick can be empty although names are listed, for instance when they were
    // typed into a form that opened without any. The first name is used then.
    QString model = !self->testModelValue_.isEmpty() ? self->testModelValue_
                                                     : (models.isEmpty() ? QString() : models.first());
    app->TestProvider(saved->id, model.toStdString(), [self](std::optional<ProviderTestOut> out) {
      if (!self) return;
      // Set before SetBusy, whose redraw shows it. An empty answer also replaces the earlier
      // result and so hides the label.
      self->testResultValue_ = std::move(out);
      self->SetBusy(Busy::None);
    });
  });
}

// A failed save keeps the dialog open with its fields as they are. Once the provider is saved the
// dialog closes in any case, even if assigning the default role fails; that failure is only
// reported.
void ProviderEditor::Done() {
  SetBusy(Busy::Save);
  QPointer<ProviderEditor> self(this);
  AppModel* app = &app_;
  Persist([self, app](std::optional<Provider> saved) {
    if (!self) return;
    if (!saved) return self->SetBusy(Busy::None);
    // Handed on to later callbacks as well, so it tests the dialog pointer again each time it
    // runs.
    auto finish = [self] {
      if (!self) return;
      self->SetBusy(Busy::None);
      self->accept();
    };
    // The role is assigned only while nobody holds it and a model was picked, so an existing
    // default is not replaced from here.
    if (!self->NeedsDefaultModel() || self->defaultModelValue_.isEmpty()) return finish();
    APIClient* api = app->API();
    if (!api) {
      app->Report(CallFailure{false, APIError::Unreachable(kCoreNotReady)});
      return finish();
    }
    QJsonObject body{{"role", "default"},
                     {"provider", Q(saved->id)},
                     {"model", self->defaultModelValue_},
                     {"max_tokens", 0},
                     {"temperature", 0}};
    api->Post<ProvidersOut>("providers/set_role", body, std::nullopt,
                            [app, finish](CallResult<ProvidersOut> r) {
                              if (!r) {
                                app->Report(r.error());
                                return finish();
                              }
                              app->ApplyProviders(std::move(*r));
                              // The dialog closes from this callback, after the new roles have
                              // been applied.
                              app->RefreshInfo(finish);
                            });
  });
}

}  // namespace orvane::app
