// Throughput and memory of the print-job file readers:
//  - GcodeFilaments::fromFile on generated G-code files of two sizes (default 20 and
//    200 MB): MB/s, how long the event loop waits for its turns while it runs, and the
//    peak resident memory of a process that does nothing else, so the two sizes can be
//    compared;
//  - GcodeInfo::fromFile on the larger file;
//  - the 3MF slice readers on a generated 50 MB archive, as one cloud print calls them.
// Each measurement runs in a child process of its own so that its peak memory (VmHWM)
// is its own. Generated files live in a private temporary folder that is removed.
//
// Usage: bench_job_helpers [small-MB large-MB 3mf-MB]

#include <qcoro/qcorotask.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

#include "printers/bambu_ams.h"
#include "printers/bambu/bambu_slice_info.h"
#include "printers/gcode_filaments.h"
#include "printers/gcode_info.h"
#include "bench_support.h"

namespace {

constexpr qint64 MB = 1000 * 1000;

// A slicer-like file: a header with filament settings, moves with tool changes, and
// the totals at the end.
void writeGcode(const QString& path, qint64 bytes) {
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly)) qFatal("cannot write %s", qPrintable(path));
  QByteArray block;
  block += "; generated for the benchmark\n; filament_colour = #FF8000;#00AE42;#FFFFFF;#000000\n";
  block += "; filament_type = PLA;PETG;PLA;TPU\nM104 S210\nG28\n";
  file.write(block);
  qint64 written = block.size();
  int layer = 0;
  while (written < bytes) {
    block.clear();
    for (int i = 0; i < 2000; ++i) {
      block += "G1 X";
      block += QByteArray::number(100 + (i % 97) * 0.37, 'f', 3);
      block += " Y";
      block += QByteArray::number(80 + (i % 89) * 0.41, 'f', 3);
      block += " E";
      block += QByteArray::number(0.0123 + (i % 7) * 0.001, 'f', 5);
      block += (i % 3 == 0) ? "\r\n" : "\n";
    }
    block += ";LAYER_CHANGE\nT";
    block += QByteArray::number(layer++ % 4);
    block += "\n";
    file.write(block);
    written += block.size();
  }
  file.write("; filament used [mm] = 1234.5, 2345.6, 0, 12\n");
}

void add(zip_t* zip, const char* name, zip_source_t* source, zip_int32_t method) {
  const zip_int64_t index = zip_file_add(zip, name, source, ZIP_FL_ENC_UTF_8);
  if (index < 0) qFatal("zip_file_add: %s", zip_strerror(zip));
  zip_set_file_compression(zip, static_cast<zip_uint64_t>(index), method, 1);
}

zip_source_t* bufferSource(zip_t* zip, const QByteArray& data) {
  void* copy = malloc(static_cast<size_t>(data.size()));
  memcpy(copy, data.constData(), static_cast<size_t>(data.size()));
  return zip_source_buffer(zip, copy, static_cast<zip_uint64_t>(data.size()), 1);
}

// A two-extruder project: plate G-code stored as it is (so the archive has the asked
// size), slice description, and project settings of realistic size.
void write3mf(const QString& path, const QString& plateGcode) {
  int code = 0;
  zip_t* zip = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (!zip) qFatal("zip_open failed (%d)", code);
  QByteArray slice = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<config>\n  <header/>\n";
  slice += "  <plate>\n    <metadata key=\"index\" value=\"1\"/>\n";
  slice += "    <nozzle id=\"0\" extruder_id=\"1\"/>\n    <nozzle id=\"1\" extruder_id=\"2\"/>\n";
  for (int i = 1; i <= 4; ++i) {
    slice += "    <filament id=\"" + QByteArray::number(i) +
             "\" tray_info_idx=\"GFA00\" type=\"PLA\" color=\"#FF8000\" group_id=\"" +
             QByteArray::number(i % 2) + "\" used_m=\"1.2\" used_g=\"3.4\"/>\n";
  }
  slice += "  </plate>\n</config>\n";
  QByteArray settings =
      "{\"physical_extruder_map\": [\"1\", \"0\"], \"extruder_nozzle_stats\": [\"Standard#2\", "
      "\"Standard#2\"],"
      " \"filament_nozzle_map\": [\"0\", \"1\", \"0\", \"1\"]";
  for (int i = 0; i < 3000; ++i) {
    settings += ", \"setting_" + QByteArray::number(i) + "\": [\"" + QByteArray(40, 'v') + "\"]";
  }
  settings += "}";
  add(zip, "3D/3dmodel.model", bufferSource(zip, QByteArray(2 * 1024 * 1024, 'm')),
      ZIP_CM_DEFLATE);  // ~2 kB packed
  add(zip, "Metadata/slice_info.config", bufferSource(zip, slice), ZIP_CM_DEFLATE);
  add(zip, "Metadata/project_settings.config", bufferSource(zip, settings), ZIP_CM_DEFLATE);
  zip_source_t* gcode = zip_source_file(zip, QFile::encodeName(plateGcode).constData(), 0, -1);
  if (!gcode) qFatal("zip_source_file: %s", zip_strerror(zip));
  add(zip, "Metadata/plate_1.gcode", gcode, ZIP_CM_STORE);
  if (zip_close(zip) != 0) qFatal("zip_close: %s", zip_strerror(zip));
}

void scanGcode(const QString& path, qint64 bytes, const QString& warmUp) {
  // One-off costs of a fresh process (first regular expression, first timer) are
  // paid on a small file first; the bridge pays them once per run.
  QCoro::waitFor(GcodeFilaments::fromFile(warmUp));
  const long baseline = statusKb("VmHWM");
  // A zero-interval timer shows how long the loop waits for its next turn.
  QElapsedTimer sinceTick;
  qint64 longestTurnNs = 0;
  QTimer ticker;
  std::vector<qint64> turns;
  turns.reserve(10000);
  QObject::connect(&ticker, &QTimer::timeout, [&] {
    turns.push_back(sinceTick.nsecsElapsed());
    longestTurnNs = std::max(longestTurnNs, sinceTick.nsecsElapsed());
    sinceTick.restart();
  });
  QElapsedTimer clock;
  clock.start();
  sinceTick.start();
  ticker.start(0);
  const GcodeFilaments result = QCoro::waitFor(GcodeFilaments::fromFile(path));
  const double seconds = clock.nsecsElapsed() / 1e9;
  ticker.stop();
  const long peak = statusKb("VmHWM");
  std::sort(turns.begin(), turns.end());
  const double medianTurnMs = turns.empty() ? 0 : turns[turns.size() / 2] / 1e6;
  QStringList tools;
  for (int t : result.tools()) tools << QString::number(t);
  printf(
      "GcodeFilaments::fromFile  %6.1f MB  %6.3f s  %6.1f MB/s  loop turns: median %.2f ms, "
      "longest %.2f ms  "
      "peak RSS %ld kB (before the scan %ld kB, growth %ld kB)  tools [%s]\n",
      bytes / double(MB), seconds, bytes / double(MB) / seconds, medianTurnMs, longestTurnNs / 1e6,
      peak, baseline, peak - baseline, qPrintable(tools.join(u',')));
}

void gcodeInfo(const QString& path, qint64 bytes, const QString& warmUp) {
  QCoro::waitFor(GcodeInfo::fromFile(warmUp));
  QElapsedTimer clock;
  clock.start();
  const GcodeInfo info = QCoro::waitFor(GcodeInfo::fromFile(path));
  printf("GcodeInfo::fromFile       %6.1f MB  %7.3f ms  filament %lld mm\n", bytes / double(MB),
         clock.nsecsElapsed() / 1e6, static_cast<long long>(info.filamentMm().value_or(-1)));
}

void read3mf(const QString& path, qint64 bytes) {
  const long baseline = statusKb("VmHWM");
  constexpr int rounds = 20;
  auto time = [&](const char* name, const std::function<void()>& read) {
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < rounds; ++i) read();
    printf("  %-40s %8.3f ms per call\n", name, clock.nsecsElapsed() / 1e6 / rounds);
  };
  printf("3MF archive %.1f MB:\n", bytes / double(MB));
  time("BambuSliceInfo::readPlateId", [&] { BambuSliceInfo::readPlateId(path); });
  time("BambuSliceInfo::readFilamentIds", [&] { BambuSliceInfo::readFilamentIds(path); });
  time("BambuSliceInfo::readSlotExtruders", [&] { BambuSliceInfo::readSlotExtruders(path); });
  time("BambuSliceInfo::readSingleNozzleExtruder",
       [&] { BambuSliceInfo::readSingleNozzleExtruder(path); });
  QString summary;
  time("one cloud print (all readers + mapping)", [&] {
    const auto ids = BambuSliceInfo::readFilamentIds(path);
    const int plate = BambuSliceInfo::readPlateId(path);
    const auto single = BambuSliceInfo::readSingleNozzleExtruder(path);
    const auto extruders = BambuSliceInfo::readSlotExtruders(path);
    const auto mapping = BambuAmsPrint::mappingForPrint(
        Json::parse(R"({"ams": [{"ams_id": 0, "id": 1}]})"), QStringLiteral("H2D"), single, ids,
        extruders ? std::optional(extruders->bySlot) : std::nullopt);
    summary = QStringLiteral("plate %1, %2 slots, use_ams %3")
                  .arg(plate)
                  .arg(ids.size())
                  .arg(mapping.useAms);
  });
  printf("  (%s)  peak RSS %ld kB (process before reads %ld kB)\n", qPrintable(summary),
         statusKb("VmHWM"), baseline);
}

}  // namespace

int main(int argc, char** argv) {
  const qint64 small = (argc > 1 ? atoll(argv[1]) : 20) * MB;
  const qint64 large = (argc > 2 ? atoll(argv[2]) : 200) * MB;
  const qint64 archive = (argc > 3 ? atoll(argv[3]) : 50) * MB;

  QTemporaryDir dir;  // private (0700), removed with everything in it at the end
  if (!dir.isValid()) qFatal("no temporary folder");

  const QString warmUp = dir.filePath(QStringLiteral("warm-up.gcode"));
  writeGcode(warmUp, MB);
  for (const qint64 bytes : {small, large}) {
    const QString path = dir.filePath(QStringLiteral("bench.gcode"));
    writeGcode(path, bytes);
    const qint64 actual = QFile(path).size();
    inChild(argc, argv, [&] { scanGcode(path, actual, warmUp); });
    if (bytes == large) inChild(argc, argv, [&] { gcodeInfo(path, actual, warmUp); });
    QFile::remove(path);
  }
  QFile::remove(warmUp);

  const QString plate = dir.filePath(QStringLiteral("plate.gcode"));
  const QString project = dir.filePath(QStringLiteral("bench.3mf"));
  writeGcode(plate, archive - MB / 5);
  write3mf(project, plate);
  QFile::remove(plate);
  const qint64 archiveBytes = QFile(project).size();
  inChild(argc, argv, [&] { read3mf(project, archiveBytes); });
  QFile::remove(project);
  return 0;
}
