#include "printers/bambu/bambu_slice_info.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "core/errors.h"
#include "support/test_support.h"
#include "zip_fixture.h"

namespace {

using Entries = QList<std::pair<QString, QByteArray>>;

class SliceFiles {
 public:
  QString make(const Entries& entries) {
    const QString path = _dir.filePath(QStringLiteral("job%1.3mf").arg(++_count));
    writeZip(path, entries);
    return path;
  }
  QString missing() const { return _dir.filePath("missing.3mf"); }
  QString raw(const QByteArray& bytes) {
    const QString path = _dir.filePath(QStringLiteral("raw%1.3mf").arg(++_count));
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(bytes);
    return path;
  }

 private:
  QTemporaryDir _dir;
  int _count = 0;
};

std::pair<QString, QByteArray> sliceInfo(const QByteArray& xml,
                                         const QString& name = "Metadata/slice_info.config") {
  return {name, xml};
}
std::pair<QString, QByteArray> settings(const char* json) {
  return {"Metadata/project_settings.config", json};
}
std::pair<QString, QByteArray> plateGcode(int n) {
  return {QStringLiteral("Metadata/plate_%1.gcode").arg(n), "G28\n"};
}

}  // namespace

TEST(BambuSliceInfo, PlateIdQuirks) {
  SliceFiles files;
  struct Case {
    const char* name;
    Entries entries;
    int plate;
  };
  const std::vector<Case> cases = {
      {"no description, no plates", {{"3D/3dmodel.model", "x"}}, 1},
      {"no description: the lowest plate entry", {plateGcode(3), plateGcode(2)}, 2},
      {"index 0 counted from 0 while entries count from 1",
       {sliceInfo(R"(<plate index_id="0"></plate>)"), plateGcode(1)},
       1},
      {"index 2 with its entry",
       {sliceInfo(R"(<plate index_id="2"></plate>)"), plateGcode(2), plateGcode(3)},
       2},
      {"a number above 0 without any entry", {sliceInfo(R"(<plate plate_id="5">)")}, 5},
      {"index 0 and no entries: the metadata index",
       {sliceInfo(R"(<plate index_id="0"><metadata key="index" value="4"/></plate>)")},
       4},
      {"index 0, nothing else: plate 1", {sliceInfo(R"(<plate index_id="0"></plate>)")}, 1},
      {"attribute order index_id, plater_id, plate_id, id",
       {sliceInfo(R"(<plate id="9" plate_id="8" plater_id="7"></plate>)")},
       7},
      {"id is not anchored to a word start",
       {sliceInfo(R"(<plate group_id="6" x="1"></plate>)")},
       6},
      {"entry names with backslashes and any case",
       {plateGcode(9), {"METADATA\\PLATE_4.GCODE", "G28"}},
       4},
      {"an empty description counts as none", {sliceInfo(""), plateGcode(2)}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BambuSliceInfo::readPlateId(files.make(c.entries)), c.plate);
  }
  EXPECT_EQ(BambuSliceInfo::readPlateId(files.missing()), 1);
}

TEST(BambuSliceInfo, FilamentIdsOfTheFirstPlate) {
  SliceFiles files;
  const QByteArray xml = R"(<config>
    <plate>
      <filament id="3" type="PLA"/>
      <filament id="0"/><filament id="17"/>
      <filament type="PETG" id="1"/>
      <filament id="3"/>
      <filament group_id="2" tray_info_idx="GFA00"/>
    </plate>
    <plate><filament id="5"/></plate>
  </config>)";
  EXPECT_EQ(BambuSliceInfo::readFilamentIds(files.make({sliceInfo(xml)})), (QList<int>{3, 1}));
  // The lower-case folder is read when the capitalised one is absent, backslashes too.
  EXPECT_EQ(
      BambuSliceInfo::readFilamentIds(files.make({sliceInfo(xml, "metadata\\slice_info.config")})),
      (QList<int>{3, 1}));
  EXPECT_EQ(BambuSliceInfo::readFilamentIds(files.make(
                {sliceInfo("<plate><filament id=\"2\"/></plate>", "metadata/slice_info.config"),
                 sliceInfo(xml)})),
            (QList<int>{3, 1}));
  EXPECT_EQ(BambuSliceInfo::readFilamentIds(files.make({sliceInfo("<config/>")})), QList<int>{});
  EXPECT_EQ(BambuSliceInfo::readFilamentIds(files.make({plateGcode(1)})), QList<int>{});
  EXPECT_EQ(BambuSliceInfo::readFilamentIds(files.missing()), QList<int>{});
}

TEST(BambuSliceInfo, SlotExtruders) {
  SliceFiles files;
  const char* twoExtruders = R"({"physical_extruder_map": ["1", 0]})";
  struct Case {
    const char* name;
    Entries entries;
    std::optional<BambuSlotExtruders> expected;
  };
  const std::vector<Case> cases = {
      {"group ids are logical extruders",
       {settings(twoExtruders),
        sliceInfo(
            R"(<plate><filament id="1" group_id="0"/><filament id="3" group_id="1"/></plate>)")},
       BambuSlotExtruders{{1, -1, 0}, false}},
      {"nozzles translate group ids; two nozzles on one extruder are a rack",
       {settings(R"({"physical_extruder_map": [0, 1]})"),
        sliceInfo(
            R"(<plate><nozzle id="16" extruder_id="1"/><nozzle id="17" extruder_id="1" /><nozzle id="1" extruder_id="2"/>
                  <filament id="1" group_id="17"/><filament id="2" group_id="1"/></plate>)")},
       BambuSlotExtruders{{0, 1}, true}},
      {"a nozzle with extruder_id 0 voids the nozzle map",
       {settings(twoExtruders),
        sliceInfo(
            R"(<plate><nozzle id="5" extruder_id="2"/><nozzle id="6" extruder_id="0"/><filament id="1" group_id="1"/></plate>)")},
       BambuSlotExtruders{{0}, false}},
      {"one used extruder and one group: every slot on it",
       {settings(
            R"({"physical_extruder_map": [1, 0], "extruder_nozzle_stats": ["Standard#2|HighFlow#0", "Standard#0"]})"),
        sliceInfo(
            R"(<plate><filament id="2" group_id="1"/><filament id="1" group_id="1"/></plate>)")},
       BambuSlotExtruders{{1, 1}, false}},
      {"a repeated slot keeps its place and takes the later group",
       {settings(twoExtruders),
        sliceInfo(
            R"(<plate><filament id="2" group_id="0"/><filament id="1" group_id="0"/><filament id="2" group_id="1"/></plate>)")},
       BambuSlotExtruders{{1, 0}, false}},
      {"no filament has a group: filament_nozzle_map decides",
       {settings(R"({"physical_extruder_map": [1, 0], "filament_nozzle_map": [1, 0, 7, "0"]})"),
        sliceInfo(R"(<plate><filament id="1"/><filament id="2" group_id="x"/></plate>)")},
       BambuSlotExtruders{{0, 1, -1, 1}, false}},
      {"no description: filament_nozzle_map decides",
       {settings(R"({"physical_extruder_map": [1, 0], "filament_nozzle_map": [0]})")},
       BambuSlotExtruders{{1}, false}},
      {"a missing group next to resolved ones",
       {settings(twoExtruders),
        sliceInfo(R"(<plate><filament id="1" group_id="0"/><filament id="2"/></plate>)")},
       std::nullopt},
      {"a group outside the extruder map",
       {settings(twoExtruders), sliceInfo(R"(<plate><filament id="1" group_id="2"/></plate>)")},
       std::nullopt},
      {"a group missing from the nozzle map",
       {settings(twoExtruders),
        sliceInfo(
            R"(<plate><nozzle id="5" extruder_id="1"/><filament id="1" group_id="4"/></plate>)")},
       std::nullopt},
      {"slots above 32",
       {settings(twoExtruders), sliceInfo(R"(<plate><filament id="33" group_id="0"/></plate>)")},
       std::nullopt},
      {"an extruder map with one entry",
       {settings(R"({"physical_extruder_map": [0]})"),
        sliceInfo(R"(<plate><filament id="1" group_id="0"/></plate>)")},
       std::nullopt},
      {"an extruder map with an element that is no number",
       {settings(R"({"physical_extruder_map": [0, "one"]})"),
        sliceInfo(R"(<plate><filament id="1" group_id="0"/></plate>)")},
       std::nullopt},
      {"no groups and no filament_nozzle_map",
       {settings(twoExtruders), sliceInfo(R"(<plate><filament id="1"/></plate>)")},
       std::nullopt},
      {"invalid project settings", {settings("{oops"), sliceInfo("<plate/>")}, std::nullopt},
      {"no project settings",
       {sliceInfo(R"(<plate><filament id="1" group_id="0"/></plate>)")},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BambuSliceInfo::readSlotExtruders(files.make(c.entries)), c.expected);
  }

  const QString mixed = files.make(
      {settings(twoExtruders),
       sliceInfo(
           R"(<plate><filament id="1" group_id="1"/><filament id="4" group_id="0"/></plate>)")});
  EXPECT_EQ(BambuSliceInfo::readNozzleExtruderIds(mixed), (QList<int>{0, 1}));
  EXPECT_EQ(BambuSliceInfo::readSingleNozzleExtruder(mixed), std::nullopt);
  const QString single = files.make(
      {settings(twoExtruders), sliceInfo(R"(<plate><filament id="2" group_id="0"/></plate>)")});
  EXPECT_EQ(BambuSliceInfo::readNozzleExtruderIds(single), (QList<int>{1}));
  EXPECT_EQ(BambuSliceInfo::readSingleNozzleExtruder(single), 1);
}

TEST(BambuSliceInfo, DamagedOrHostileArchivesFailClearly) {
  SliceFiles files;
  const QString notZip = files.raw("this is not a zip archive at all");
  for (auto read : {+[](const QString& p) { BambuSliceInfo::readFilamentIds(p); },
                    +[](const QString& p) { BambuSliceInfo::readPlateId(p); }}) {
    try {
      read(notZip);
      ADD_FAILURE() << "no failure";
    } catch (const BridgeException& e) {
      EXPECT_TRUE(e.message().startsWith("Cannot read the 3MF file raw1.3mf: ")) << e.what();
    }
  }
  EXPECT_EQ(BambuSliceInfo::readSlotExtruders(notZip), std::nullopt);
  EXPECT_EQ(BambuSliceInfo::readSingleNozzleExtruder(notZip), std::nullopt);

  // A truncated archive is no archive either.
  QFile whole(files.make({sliceInfo("<plate><filament id=\"1\"/></plate>"), plateGcode(1)}));
  ASSERT_TRUE(whole.open(QIODevice::ReadOnly));
  const QString truncated = files.raw(whole.readAll().left(40));
  EXPECT_THROW(BambuSliceInfo::readFilamentIds(truncated), BridgeException);

  // An entry that inflates beyond the limit is refused, not read into memory.
  const QByteArray bomb = "<plate>" + QByteArray(BambuSliceInfo::maxEntryBytes, ' ') + "</plate>";
  const QString bombPath =
      files.make({sliceInfo(bomb), settings(R"({"physical_extruder_map": [0, 1]})")});
  EXPECT_LT(QFileInfo(bombPath).size(), 1024 * 1024);
  try {
    BambuSliceInfo::readFilamentIds(bombPath);
    ADD_FAILURE() << "no failure";
  } catch (const BridgeException& e) {
    EXPECT_TRUE(e.message().endsWith("entry Metadata/slice_info.config is larger than 16 MiB"))
        << e.what();
  }
  EXPECT_EQ(BambuSliceInfo::readSlotExtruders(bombPath), std::nullopt);
}
