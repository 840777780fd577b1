#include <gtest/gtest.h>

#include "printers/bambu/bambu_ftp_client.h"

TEST(BambuFtpClient, RemoteFileNames) {
  const QList<std::pair<QString, QString>> cases = {
      {"Benchy.gcode.3mf", "Benchy.3mf"},
      {"my part.3mf.gcode", "my_part.3mf"},
      {".3mf", "print.3mf"},
      {"   ", "print.3mf"},
      {"", "print.3mf"},
      {"a:b?.gcode", "a_b_.3mf"},
      {"X.GCODE", "X.3mf"},
      {"  plate 1.3MF  ", "plate_1.3mf"},
      {"<x>|\"y\"\\z/*", "_x___y__z__.3mf"},
      // Nothing that could end an FTP command or cut a URL survives.
      {"evil\r\nDELE other.3mf", "evil__DELE_other.3mf"},
      {"a#b%41\tc\x7f", "a_b_41_c_.3mf"},
      {"Würfel.3mf", "Würfel.3mf"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(BambuFtpClient::deriveRemoteFilename(input), expected) << input.toStdString();
  }
}

TEST(BambuFtpClient, A1Models) {
  EXPECT_TRUE(BambuFtpClient::isA1Model(QStringLiteral("Bambu Lab A1 mini")));
  EXPECT_TRUE(BambuFtpClient::isA1Model(QStringLiteral("A1M")));
  EXPECT_TRUE(BambuFtpClient::isA1Model(QStringLiteral("bambu a1")));
  EXPECT_FALSE(BambuFtpClient::isA1Model(QStringLiteral("P1S")));
  EXPECT_FALSE(BambuFtpClient::isA1Model(QStringLiteral("X1 Carbon")));
  EXPECT_FALSE(BambuFtpClient::isA1Model(std::nullopt));
}

TEST(BambuFtpClient, CurlErrorText) {
  EXPECT_EQ(BambuFtpClient::formatCurlError(
                "  % Total    % Received % Xferd  Average Speed   Time\r\n"
                "                                 Dload  Upload   Total\r\n"
                "100  1024    0     0  100  1024      0   5120 --:--:--\r\n",
                {}),
            QStringLiteral("no curl error output"));
  EXPECT_EQ(BambuFtpClient::formatCurlError("curl: (7) first\ncurl: (67) Access denied: 530\n", "noise"),
            QStringLiteral("curl: (67) Access denied: 530"));
  EXPECT_EQ(BambuFtpClient::formatCurlError("one\n\n two \nthree", "four\nfive"),
            QStringLiteral("one | two | three | four"));
}

TEST(BambuFtpClient, ReplyCodesOnlyWhereARepliesStand) {
  const QList<std::pair<QString, QList<int>>> cases = {
      {"FTP permission error: 530 Login incorrect.", {530}},
      {"PASS **** → 530 Authentication failed.", {530}},
      {"FTP permission error: 553 Could not create file. | 553 = could not create file (SD card).", {553, 553}},
      {"curl: (25) Failed FTP upload: 552", {552}},
      {"connect → 421-busy\n421 try later", {421, 421}},
      // Sizes and other numbers are no reply codes.
      {"STOR incomplete: timed out; server_size=1553024 expected=1,553,024", {}},
      {"upload ok /x.3mf 553B in 0.1s (530 KB/s)", {}},
      {"[Errno 111] Connection refused", {}},
  };
  for (const auto& [text, codes] : cases) {
    EXPECT_EQ(BambuFtpClient::ftpReplyCodesIn(text), codes) << text.toStdString();
  }
}

TEST(BambuFtpClient, AccessCodesForThePrinterServices) {
  EXPECT_TRUE(BambuFtpClient::isUsableAccessCode(QStringLiteral("12345678")));
  EXPECT_TRUE(BambuFtpClient::isUsableAccessCode(QStringLiteral("a\"b\\c d")));
  EXPECT_FALSE(BambuFtpClient::isUsableAccessCode(QStringLiteral("1234\r\nDELE x")));
  EXPECT_FALSE(BambuFtpClient::isUsableAccessCode(QStringLiteral("12\t34")));
  EXPECT_FALSE(BambuFtpClient::isUsableAccessCode(QString::fromUtf8("12\xc2\x85" "34")));

  EXPECT_EQ(BambuFtpClient::curlUserConfig(QStringLiteral("12345678")), QByteArray("user = \"bblp:12345678\"\n"));
  EXPECT_EQ(BambuFtpClient::curlUserConfig(QStringLiteral("a\"b\\c")), QByteArray("user = \"bblp:a\\\"b\\\\c\"\n"));
}

TEST(BambuFtpClient, CarriesItsUploadScriptAndDefaults) {
  const QByteArray script = BambuFtpClient::embeddedUploadScript();
  EXPECT_TRUE(script.startsWith("#!/usr/bin/env python3"));
  EXPECT_TRUE(script.contains("class ImplicitFTP_TLS"));

  const BambuFtpClient::Timings timings;
  EXPECT_EQ(timings.scriptTimeout, std::chrono::seconds(45));
  EXPECT_EQ(timings.nativeUploadReplyTimeout, std::chrono::seconds(45));
  EXPECT_EQ(timings.deleteReplyTimeout, std::chrono::seconds(20));
  EXPECT_EQ(timings.curlConnectTimeout, std::chrono::seconds(15));
  EXPECT_EQ(timings.curlUploadMaxTime, std::chrono::seconds(600));
  EXPECT_EQ(timings.curlTimelapseMaxTime, std::chrono::seconds(120));

  const BambuFtpClient::Tools tools;
  EXPECT_EQ(tools.pythonCandidates, (QStringList{"/opt/homebrew/bin/python3", "/usr/local/bin/python3",
                                                 "/usr/bin/python3"}));
  EXPECT_EQ(tools.fallbackCurl, QStringLiteral("/usr/bin/curl"));
}
