/*
 * Tests three desktop helpers: whether notifications may be used, the entry that starts the
 * program at login, and QR pictures. The first two tests change environment variables of the whole
 * process before they call the helper. The QR test saves its picture and has the external program
 * zbarimg read it back.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "Util/desktop_services.h"
#include "base/context.h"
#include "base/process.h"
#include "testkit/patience.h"

namespace orvane::app {
namespace {

TEST(NotifierTest, SwitchedOffByThePresenceOfTheVariable) {
  struct Case {
    bool tray;
    std::optional<const char*> env;
    bool want;
  } cases[] = {
      {true, std::nullopt, true},
      {false, std::nullopt, false},
      {true, "", false},
      {true, "0", false},
  };
  for (const Case& c : cases) {
    // The optional keeps "not set" apart from "set to nothing": presence decides, so an empty
    // value switches notifications off just as "0" does.
    if (c.env)
      qputenv("ORVANE_NO_NOTIFY", *c.env);
    else
      qunsetenv("ORVANE_NO_NOTIFY");
    EXPECT_EQ(Notifier::Available(c.tray), c.want) << c.tray << " " << (c.env ? *c.env : "(unset)");
  }
  qunsetenv("ORVANE_NO_NOTIFY");
}

TEST(LaunchAtLoginTest, EntryStartsThisProgramWithTheMarker) {
  QTemporaryDir home;
  QByteArray saved = qgetenv("XDG_CONFIG_HOME");
  qputenv("XDG_CONFIG_HOME", home.path().toUtf8());
  // The blank, the double quotes and the percent sign all need care in an Exec line: below, the
  // path is quoted, each inner quote gets two backslashes and the percent sign is doubled.
  QString program = home.filePath(QStringLiteral("my apps/Orvane \"x\" 100%"));

  ASSERT_TRUE(LaunchAtLogin::Set(false, program).has_value());  // not registered: nothing to do
  ASSERT_TRUE(LaunchAtLogin::Set(true, program).has_value());
  EXPECT_EQ(LaunchAtLogin::EntryPath(), home.filePath(QStringLiteral("autostart/orvane.desktop")));
  QFile f(LaunchAtLogin::EntryPath());
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  QString entry = QString::fromUtf8(f.readAll());
  EXPECT_TRUE(entry.contains(QStringLiteral("Exec=\"") + home.path() +
                             QStringLiteral("/my apps/Orvane \\\\\"x\\\\\" 100%%\" --launched-at-login\n")))
      << entry.toStdString();
  EXPECT_TRUE(LaunchAtLogin::IsRegistered());
  // A line break in the path would begin a second Exec line in the entry, so Set refuses it.
  EXPECT_FALSE(LaunchAtLogin::Set(true, QStringLiteral("/bin/x\nExec=evil")).has_value());
  ASSERT_TRUE(LaunchAtLogin::Set(false, program).has_value());
  EXPECT_FALSE(LaunchAtLogin::IsRegistered());
  qputenv("XDG_CONFIG_HOME", saved);

  EXPECT_TRUE(LaunchAtLogin::WasLaunchedAtLogin({"Orvane", "--launched-at-login"}));
  EXPECT_FALSE(LaunchAtLogin::WasLaunchedAtLogin({"--launched-at-login"}));  // the program itself
  EXPECT_FALSE(LaunchAtLogin::WasLaunchedAtLogin({"Orvane", "orvane://collect?text=x"}));
}

TEST(QRCodeTest, ScalesByWholeFactorsAndDecodesBack) {
  std::string text;
  for (int i = 0; text.size() < 300; ++i)
    text += "链接" + std::to_string(i) + " https://example.com/" + std::to_string(i) + "; ";
  text.resize(300);
  // The cut at byte 300 may fall inside a multi-byte character, so trailing continuation bytes
  // (10xxxxxx) and lead bytes (0xC0 and up) are dropped until the text ends in ASCII.
  while ((static_cast<unsigned char>(text.back()) & 0xC0) == 0x80 ||
         static_cast<unsigned char>(text.back()) >= 0xC0)
    text.pop_back();
  text.resize(300, 'x');  // exactly 300 bytes, still whole characters
  QString qtext = QString::fromStdString(text);

  auto natural = QRCode::Image(qtext, 1);
  ASSERT_TRUE(natural.has_value());
  int w = natural->width();
  struct Case {
    double side;
    int want;
  } cases[] = {{1, w}, {w - 0.5, w}, {2.9 * w, 2 * w}, {220, std::max(1, 220 / w) * w}};
  // The side is rounded down to a whole multiple of the natural width w, but not below w: 2.9 w
  // gives 2 w, and w - 0.5 still gives w.
  for (const Case& c : cases) {
    auto img = QRCode::Image(qtext, c.side);
    ASSERT_TRUE(img.has_value());
    EXPECT_EQ(img->width(), c.want) << c.side;
    EXPECT_EQ(img->height(), c.want) << c.side;
  }

  QTemporaryDir dir;
  QString path = dir.filePath(QStringLiteral("qr.png"));
  ASSERT_TRUE(QRCode::Image(qtext, 4 * w)->save(path));
  QDir().mkpath(QStringLiteral(SCREENS_DIR));
  QRCode::Image(qtext, 220)->save(QStringLiteral(SCREENS_DIR "/qr_code.png"));
  auto res = RunProcess(Context().WithTimeout(testkit::kPatience),
                        {.argv = {"zbarimg", "--quiet", "--raw", "-Sbinary", path.toStdString()}});
  ASSERT_TRUE(res.has_value());
  ASSERT_TRUE(res->Success()) << res->err;
  std::string out = res->out;
  // Drops the line break zbarimg adds, and only when the output is exactly one byte too long.
  if (!out.empty() && out.back() == '\n' && out.size() == text.size() + 1) out.pop_back();
  EXPECT_EQ(out, text);
}

}  // namespace
}  // namespace orvane::app
