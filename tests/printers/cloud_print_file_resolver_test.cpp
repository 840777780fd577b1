#include "printers/cloud_print_file_resolver.h"

#include <gtest/gtest.h>

#include "core/errors.h"
#include "support/test_support.h"

namespace {

QStringList names(const QList<CloudPrintFile>& files) {
  QStringList out;
  for (const auto& f : files) out << f.jobField + u'=' + f.fileName;
  return out;
}

}  // namespace

TEST(CloudPrintFileResolver, OrdersFieldsAndFiltersByExtension) {
  struct Case {
    Json payload;
    QStringList prusa;
    QStringList elegoo;
  };
  const std::vector<Case> cases = {
      {{{"gcodeFile", "https://h/a/part.gcode"}, {"stlFile", "https://h/a/part.stl"}},
       {"gcodeFile=part.gcode"},
       {"gcodeFile=part.gcode"}},
      // An STL field that points to G-code comes after the G-code fields.
      {{{"stlFile", "https://h/s.gcode"},
        {"gcode_file", "https://h/g.bgcode"},
        {"gcodeFile", "https://h/G.GCODE"}},
       {"gcodeFile=G.GCODE", "gcode_file=g.bgcode", "stlFile=s.gcode"},
       {"gcodeFile=G.GCODE", "stlFile=s.gcode"}},
      {{{"stl_file", "https://h/x.STL"}, {"gcodeFile", nullptr}, {"gcode_file", "   "}}, {}, {}},
      {Json::object(), {}, {}},
      {Json::array(), {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload.dump());
    EXPECT_EQ(names(CloudPrintFileResolver::prusaCandidates(c.payload)), c.prusa);
    EXPECT_EQ(names(CloudPrintFileResolver::elegooCandidates(c.payload)), c.elegoo);
  }
}

TEST(CloudPrintFileResolver, DerivesSafeFileNamesFromTheAddressPath) {
  struct Case {
    Json value;
    QString fileName;  // empty: no candidate
  };
  const std::vector<Case> cases = {
      {"https://h/files/My%20Part%20(1).gcode", "My_20Part_20_1_.gcode"},
      {"https://h/jobs/.gcode", "print.gcode"},
      {"https://h/x/part.gcode?sig=abc#frag", "part.gcode"},
      {"https://h/x/part.gcode/", "part.gcode"},
      // Existing escapes stay as written; what may not stand in a path is escaped.
      {"https://h/a/%41b.gcode", "_41b.gcode"},
      {"https://h/a/my part é.gcode", "my_20part_20_C3_A9.gcode"},
      {"https://h/a/x+y-z_1.gcode", "x+y-z_1.gcode"},
      {"relative/name.gcode", "name.gcode"},
      {12345, "12345"},
      {"https://h", ""},
      {"https://h/", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    const auto files = CloudPrintFileResolver::prusaCandidates(Json{{"gcodeFile", c.value}});
    if (c.fileName.isEmpty()) {
      EXPECT_TRUE(files.isEmpty());
      continue;
    }
    ASSERT_EQ(files.size(), 1);
    EXPECT_EQ(files[0].fileName, c.fileName);
  }

  const auto padded =
      CloudPrintFileResolver::prusaCandidates(Json{{"gcodeFile", "  https://h/a.gcode\n"}});
  ASSERT_EQ(padded.size(), 1);
  EXPECT_EQ(padded[0],
            (CloudPrintFile{"https://h/a.gcode", "gcodeFile", "a.gcode", "text/x.gcode"}));

  // A bare upper-case extension counts as ".gcode" for the Elegoo list and the type.
  const auto upper =
      CloudPrintFileResolver::elegooCandidates(Json{{"gcodeFile", "https://h/.GCODE"}});
  ASSERT_EQ(upper.size(), 1);
  EXPECT_EQ(upper[0].fileName, "print.GCODE");
  EXPECT_EQ(upper[0].contentType, "text/x.gcode");
}

TEST(CloudPrintFileResolver, ContentTypes) {
  EXPECT_EQ(CloudPrintFileResolver::contentTypeForExtension(".gcode"), "text/x.gcode");
  EXPECT_EQ(CloudPrintFileResolver::contentTypeForExtension(".BGCode"), "text/x.gcode");
  EXPECT_EQ(CloudPrintFileResolver::contentTypeForExtension(".3mf"), "application/octet-stream");
  EXPECT_EQ(CloudPrintFileResolver::contentTypeForExtension(""), "application/octet-stream");
  const auto files =
      CloudPrintFileResolver::prusaCandidates(Json{{"gcodeFile", "https://h/noext"}});
  ASSERT_EQ(files.size(), 1);
  EXPECT_EQ(files[0].contentType, "application/octet-stream");
}

TEST(CloudPrintFileResolver, AddressThatIsNoUriFailsWithoutEchoingIt) {
  for (const char* bad :
       {"http://exa mple.com/x.gcode", "http://host:99999/x.gcode", "http://[::1/x.gcode"}) {
    SCOPED_TRACE(bad);
    try {
      CloudPrintFileResolver::elegooCandidates(Json{{"gcodeFile", bad}});
      ADD_FAILURE() << "no failure";
    } catch (const BridgeException& e) {
      EXPECT_TRUE(e.message().startsWith("Invalid file address in gcodeFile: ")) << e.what();
      EXPECT_FALSE(e.message().contains("x.gcode")) << e.what();
    }
  }
}
