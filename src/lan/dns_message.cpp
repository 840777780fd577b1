#include "lan/dns_message.h"

#include <QStringList>

namespace {

// Upper bound on compression pointers followed for one name: enough for any real
// packet, and it ends pointer loops.
constexpr int maxPointerJumps = 64;
constexpr int maxNameLength = 255;

class Reader {
 public:
  explicit Reader(const QByteArray& packet) : _data(packet) {}

  bool u8(int& pos, quint8& out) const {
    if (pos < 0 || pos + 1 > _data.size()) return false;
    out = static_cast<quint8>(_data[pos]);
    pos += 1;
    return true;
  }
  bool u16(int& pos, quint16& out) const {
    if (pos < 0 || pos + 2 > _data.size()) return false;
    out = static_cast<quint16>((static_cast<quint8>(_data[pos]) << 8) | static_cast<quint8>(_data[pos + 1]));
    pos += 2;
    return true;
  }
  bool u32(int& pos, quint32& out) const {
    quint16 high = 0, low = 0;
    if (!u16(pos, high) || !u16(pos, low)) return false;
    out = (static_cast<quint32>(high) << 16) | low;
    return true;
  }

  // Reads a possibly compressed name starting at `pos`; `pos` moves past the name's
  // bytes in place (not past the bytes that pointers lead to).
  bool name(int& pos, DnsName& out) const {
    out.labels.clear();
    int cursor = pos;
    int jumps = 0;
    int length = 0;
    bool jumped = false;
    while (true) {
      quint8 len = 0;
      if (!u8(cursor, len)) return false;
      if (len == 0) break;
      if ((len & 0xC0) == 0xC0) {
        quint8 low = 0;
        if (!u8(cursor, low)) return false;
        if (!jumped) pos = cursor;
        jumped = true;
        if (++jumps > maxPointerJumps) return false;
        cursor = ((len & 0x3F) << 8) | low;
        continue;
      }
      if (len & 0xC0) return false;  // extended label types are not used
      if (cursor + len > _data.size()) return false;
      length += len + 1;
      if (length > maxNameLength) return false;
      out.labels.append(_data.mid(cursor, len));
      cursor += len;
    }
    if (!jumped) pos = cursor;
    return true;
  }

  const QByteArray& data() const { return _data; }

 private:
  const QByteArray& _data;
};

bool readRecord(const Reader& reader, int& pos, DnsRecord& record) {
  quint16 klass = 0, rdlength = 0;
  if (!reader.name(pos, record.name) || !reader.u16(pos, record.type) || !reader.u16(pos, klass) ||
      !reader.u32(pos, record.ttl) || !reader.u16(pos, rdlength)) {
    return false;
  }
  record.cacheFlush = klass & 0x8000;
  record.recordClass = klass & 0x7FFF;
  if (pos + rdlength > reader.data().size()) return false;
  const int start = pos;
  const int end = pos + rdlength;
  record.rdata = reader.data().mid(start, rdlength);
  pos = end;

  // A malformed typed record is kept with its raw data only: its neighbours are fine.
  int cursor = start;
  switch (record.type) {
    case DnsType::a:
      if (rdlength == 4) {
        record.address = QStringLiteral("%1.%2.%3.%4")
                             .arg(static_cast<quint8>(record.rdata[0]))
                             .arg(static_cast<quint8>(record.rdata[1]))
                             .arg(static_cast<quint8>(record.rdata[2]))
                             .arg(static_cast<quint8>(record.rdata[3]));
      }
      break;
    case DnsType::ptr: {
      DnsName target;
      if (reader.name(cursor, target) && cursor <= end) record.target = target;
      break;
    }
    case DnsType::srv: {
      DnsName target;
      quint16 priority = 0, weight = 0, port = 0;
      // The numbers lie inside the record's data, or the record has none of its fields.
      if (rdlength >= 6 && reader.u16(cursor, priority) && reader.u16(cursor, weight) && reader.u16(cursor, port) &&
          reader.name(cursor, target) && cursor <= end) {
        record.priority = priority;
        record.weight = weight;
        record.port = port;
        record.target = target;
      }
      break;
    }
    case DnsType::txt: {
      while (cursor < end) {
        quint8 len = 0;
        if (!reader.u8(cursor, len) || cursor + len > end) break;
        record.strings.append(reader.data().mid(cursor, len));
        cursor += len;
      }
      break;
    }
    default:
      break;
  }
  return true;
}

bool readRecords(const Reader& reader, int& pos, int count, QList<DnsRecord>& out) {
  for (int i = 0; i < count; ++i) {
    DnsRecord record;
    if (!readRecord(reader, pos, record)) return false;
    out.append(record);
  }
  return true;
}

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

void putU16(QByteArray& out, quint16 value) {
  out.append(static_cast<char>(value >> 8));
  out.append(static_cast<char>(value & 0xFF));
}

}  // namespace

DnsName DnsName::fromDotted(const QString& text) {
  DnsName name;
  for (const QString& label : text.split(u'.', Qt::SkipEmptyParts)) name.labels.append(label.toUtf8());
  return name;
}

QString DnsName::toString() const {
  QStringList parts;
  for (const QByteArray& label : labels) parts << QString::fromUtf8(label);
  return parts.join(u'.');
}

bool DnsName::operator==(const DnsName& other) const {
  if (labels.size() != other.labels.size()) return false;
  for (qsizetype i = 0; i < labels.size(); ++i) {
    const QByteArray& a = labels[i];
    const QByteArray& b = other.labels[i];
    if (a.size() != b.size()) return false;
    for (qsizetype k = 0; k < a.size(); ++k) {
      if (lowerAscii(a[k]) != lowerAscii(b[k])) return false;
    }
  }
  return true;
}

QByteArray DnsName::key() const {
  QByteArray out;
  for (const QByteArray& label : labels) {
    const quint32 size = static_cast<quint32>(label.size());
    for (const int shift : {24, 16, 8, 0}) out.append(static_cast<char>((size >> shift) & 0xFF));
    for (const char c : label) out.append(lowerAscii(c));
  }
  return out;
}

std::optional<DnsMessage> DnsMessage::parse(const QByteArray& packet) {
  const Reader reader(packet);
  int pos = 0;
  DnsMessage message;
  quint16 qd = 0, an = 0, ns = 0, ar = 0;
  if (!reader.u16(pos, message.id) || !reader.u16(pos, message.flags) || !reader.u16(pos, qd) ||
      !reader.u16(pos, an) || !reader.u16(pos, ns) || !reader.u16(pos, ar)) {
    return std::nullopt;
  }
  for (int i = 0; i < qd; ++i) {
    DnsQuestion question;
    quint16 klass = 0;
    if (!reader.name(pos, question.name) || !reader.u16(pos, question.type) || !reader.u16(pos, klass)) {
      return message;
    }
    question.recordClass = klass & 0x7FFF;  // the top bit asks for a unicast answer
    message.questions.append(question);
  }
  if (readRecords(reader, pos, an, message.answers) && readRecords(reader, pos, ns, message.authorities)) {
    readRecords(reader, pos, ar, message.additionals);
  }
  return message;
}

QByteArray DnsMessage::query(const QList<DnsQuestion>& questions) {
  QByteArray out;
  putU16(out, 0);  // id: multicast DNS queries carry 0
  putU16(out, 0);  // flags: a standard query
  putU16(out, static_cast<quint16>(questions.size()));
  putU16(out, 0);
  putU16(out, 0);
  putU16(out, 0);
  for (const DnsQuestion& question : questions) {
    for (const QByteArray& label : question.name.labels) {
      const QByteArray part = label.left(63);
      out.append(static_cast<char>(part.size()));
      out.append(part);
    }
    out.append('\0');
    putU16(out, question.type);
    putU16(out, question.recordClass);
  }
  return out;
}
