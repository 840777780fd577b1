// Multicast-DNS datagrams from any host on the network, separated by the byte 0x1e:
// each read as a DNS message, then taken by an mDNS client as it takes them from its
// socket (a second of its clock passing between them). The reading stays within the
// datagram, and what the client holds stays within its bound.
#include "core/clock.h"
#include "lan/dns_message.h"
#include "lan/mdns_client.h"
#include "support/fuzz_support.h"

namespace {

void requireName(const DnsName& name) {
  qsizetype length = 0;
  for (const QByteArray& label : name.labels) {
    fuzz::require(!label.isEmpty() && label.size() <= 63);
    length += label.size() + 1;
  }
  // Names end at 255 bytes, however many pointers lead to their labels.
  fuzz::require(length <= 255);
  // Names compare, and hash, without regard to ASCII case.
  DnsName upper = name;
  for (QByteArray& label : upper.labels) label = label.toUpper();
  fuzz::require(upper == name && upper.key() == name.key());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::ensureApp();
  static ManualClock clock;
  {
    MdnsClient client({}, clock);
    for (const QByteArray& datagram : fuzz::bytes(data, size).split('\x1e')) {
      if (const std::optional<DnsMessage> message = DnsMessage::parse(datagram)) {
        fuzz::require(datagram.size() >= 12);
        const QList<DnsRecord> records = message->records();
        // A question takes at least 5 bytes and a record at least 11.
        fuzz::require(message->questions.size() * 5 + records.size() * 11 <= datagram.size() - 12);
        for (const DnsQuestion& question : message->questions) requireName(question.name);
        for (const DnsRecord& record : records) {
          requireName(record.name);
          requireName(record.target);
          fuzz::require(record.rdata.size() < datagram.size());
          qsizetype strings = 0;
          for (const QByteArray& text : record.strings) strings += text.size() + 1;
          fuzz::require(strings <= record.rdata.size());
          if (!record.address.isEmpty()) fuzz::require(record.type == DnsType::a && record.rdata.size() == 4);
        }
      }
      client.handleDatagram(datagram);
      fuzz::require(client.cache().size() <= MdnsClient::maxHeldRecords);
      clock.advance(std::chrono::seconds(1));
    }
  }
  fuzz::drain();
  return 0;
}
