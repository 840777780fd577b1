#include "ui/wizard/wizard_brands.h"

#include "discovery/discovered_device_display.h"
#include "printers/bambu/bambu_halcy_make.h"
#include "printers/bambu/bambu_mqtt_probe.h"
#include "printers/elegoo/elegoo_halcy_make.h"
#include "printers/printer_family.h"
#include "printers/prusa/prusa_halcy_make.h"
#include "printers/qidi/qidi_halcy_make.h"
#include "printers/snapmaker/snapmaker_halcy_make.h"

namespace wizard_brands {

namespace {

// Upper case without blanks, "-" and "_": "qidi-plus4-3a1f" and "Plus 4" meet.
QString compact(const QString& text) {
  QString key;
  for (QChar c : text.toUpper()) {
    if (!c.isSpace() && c != u'_' && c != u'-') key.append(c);
  }
  return key;
}

// The QIDI make a host name or model text names ("qidi-plus4-…"), or none when it
// names none: the make names' own mapping falls back to its first make, which only
// counts when the text names that one.
std::optional<QString> qidiMakeNamedBy(const QString& text) {
  if (text.trimmed().isEmpty()) return std::nullopt;
  const QString make = QidiHalcyMake::toHalcyName(text);
  const QString first = QidiHalcyMake::makeNames().first();
  if (make != first) return make;
  const QString firstKey = compact(QString(first).remove(QStringLiteral("Qidi"), Qt::CaseInsensitive));
  return compact(text).contains(firstKey) ? std::optional<QString>(make) : std::nullopt;
}

}  // namespace

bool isKlipperDevice(const DiscoveredDevice& device) {
  return device.brand == PrinterType::qidi || device.brand == PrinterType::snapmaker ||
         device.elegooProtocol == ElegooProtocol::moonraker;
}

bool isMoonrakerBrand(Brand brand) { return brand == PrinterType::qidi || brand == PrinterType::snapmaker; }

QList<Step> steps(Brand brand, bool elegooCc2) {
  using S = Step;
  if (brand == PrinterType::prusa) return {S::brand, S::credential, S::find, S::confirm};
  if (brand == PrinterType::elegoo) {
    if (elegooCc2) return {S::brand, S::find, S::credential, S::confirm};
    return {S::brand, S::find, S::confirm};
  }
  if (isMoonrakerBrand(brand)) return {S::brand, S::find, S::confirm};
  return {S::brand, S::find, S::credential, S::confirm};
}

bool credentialOptional(Brand brand, bool moonraker, bool elegooCc2) {
  return moonraker || (brand == PrinterType::elegoo && !elegooCc2);
}

bool hasValidSerial(Brand brand, const QString& serial) {
  if (brand == PrinterType::prusa) return !serial.isEmpty() && !serial.startsWith(QStringLiteral("prusa-"));
  if (brand == PrinterType::bambu) return BambuMqttProbe::looksLikeBambuLanSerial(serial);
  if (brand == PrinterType::elegoo) return !serial.isEmpty() && !serial.startsWith(QStringLiteral("elegoo-"));
  return false;
}

bool rememberedSerialFits(const QString& serial) { return BambuMqttProbe::looksLikeBambuLanSerial(serial); }

QString credentialStepTitle(Brand brand) {
  return brand == PrinterType::prusa ? QStringLiteral("Enter PrusaLink password") : QStringLiteral("Enter LAN access code");
}

QString dialogTitle(Brand brand) {
  if (!brand) return QStringLiteral("Add Printer");
  switch (*brand) {
    case PrinterType::bambu:
      return QStringLiteral("Add Bambu Lab Printer");
    case PrinterType::prusa:
      return QStringLiteral("Add Prusa Printer");
    case PrinterType::elegoo:
      return QStringLiteral("Add Elegoo Printer");
    case PrinterType::qidi:
      return QStringLiteral("Add QIDI Printer");
    case PrinterType::snapmaker:
      return QStringLiteral("Add Snapmaker Printer");
  }
  return QStringLiteral("Add Printer");
}

QColor color(Brand brand) {
  if (!brand) return QColor::fromRgba(0xFF4DA3FF);
  switch (*brand) {
    case PrinterType::bambu:
      return QColor::fromRgba(0xFF00AE42);
    case PrinterType::prusa:
      return QColor::fromRgba(0xFFF16A36);
    case PrinterType::elegoo:
      return QColor::fromRgba(0xFF3E59A8);
    case PrinterType::qidi:
      return QColor::fromRgba(0xFFE2252B);
    case PrinterType::snapmaker:
      return QColor::fromRgba(0xFFF5B800);
  }
  return QColor::fromRgba(0xFF4DA3FF);
}

QList<BrandInfo> brands() {
  auto logo = [](PrinterType type) { return QStringLiteral(":/assets/brands/%1.svg").arg(valueName(type)); };
  return {
      {PrinterType::bambu, QStringLiteral("Bambu Lab"), QStringLiteral("H2, X2, X1, P1, A1, \u2026"),
       logo(PrinterType::bambu)},
      {PrinterType::prusa, QStringLiteral("Prusa"), QStringLiteral("Core One, XL, MK4, Mini+, \u2026"),
       logo(PrinterType::prusa)},
      {PrinterType::elegoo, QStringLiteral("Elegoo"), QStringLiteral("Centauri Carbon, Neptune 4"),
       logo(PrinterType::elegoo)},
      {PrinterType::qidi, QStringLiteral("QIDI"), QStringLiteral("Q1 Pro, Q2, Plus 4, Max 4"), logo(PrinterType::qidi)},
      {PrinterType::snapmaker, QStringLiteral("Snapmaker"), QStringLiteral("U1"), logo(PrinterType::snapmaker)},
  };
}

SetupHelp setupHelp(Brand brand) {
  const QString sameNetwork = QStringLiteral("1. Put the printer on the same network as this computer");
  if (brand == PrinterType::prusa) {
    return {QStringLiteral("How to setup PrusaLink"),
            QStringLiteral("Prusa (Core One, XL, MK4, Mini+, etc.)"),
            {QStringLiteral("1. On the printer screen: Connect \u2192 Settings"), QStringLiteral("2. Enable PrusaLink"),
             QStringLiteral("3. Copy the Password shown on screen (MK4/XL)"),
             QStringLiteral("   \u2014 older Mini/MK3 may show an API key instead"),
             QStringLiteral("4. Username is usually \"maker\" on MK4/XL (change only if needed)"),
             QStringLiteral("5. Enter the password here, then Check IP or Scan Network")}};
  }
  if (brand == PrinterType::elegoo) {
    return {QStringLiteral("How to setup an Elegoo printer for Bridge Use"),
            QStringLiteral("Elegoo (Centauri Carbon, CC2, Neptune 4)"),
            {sameNetwork,
             QStringLiteral("2. Centauri Carbon 2: Settings \u2192 Network \u2192 enable LAN Only Mode, and note the "
                            "access code it shows"),
             QStringLiteral("3. Centauri Carbon and Neptune 4: no setup needed \u2014 they always answer on the LAN"),
             QStringLiteral("4. Scan Network, or enter the IP from Settings \u2192 Network and tap Check IP"),
             QStringLiteral("5. Guest or AP-isolated Wi-Fi blocks the broadcast \u2014 use Check IP there")}};
  }
  if (brand == PrinterType::qidi) {
    return {QStringLiteral("How to setup a QIDI printer for Bridge Use"),
            QStringLiteral("QIDI (Q1 Pro, Q2, Plus 4, Max 4, X-3 series)"),
            {sameNetwork, QStringLiteral("2. No setup on the printer is needed"),
             QStringLiteral("3. Scan Network, or enter the IP from the printer screen (Settings \u2192 Network) and "
                            "tap Check IP"),
             QStringLiteral("4. Pick the model on the last step \u2014 the printer does not report it")}};
  }
  if (brand == PrinterType::snapmaker) {
    return {QStringLiteral("How to setup a Snapmaker printer for Bridge Use"),
            QStringLiteral("Snapmaker U1"),
            {sameNetwork,
             QStringLiteral("2. No setup on the printer is needed \u2014 Bridge uses its local API, not the Snapmaker "
                            "app connection"),
             QStringLiteral("3. Scan Network, or enter the IP from the printer screen and tap Check IP"),
             QStringLiteral("4. Guest or AP-isolated Wi-Fi blocks the scan \u2014 use Check IP there")}};
  }
  return {QStringLiteral("How to setup a Bambu printer for Bridge Use"),
          QStringLiteral("Bambu Lab (H2, X2, X1, P1, A1, etc.)"),
          {QStringLiteral("1. On the printer: Settings \u2192 WLAN \u2192 enable LAN Mode"),
           QStringLiteral("2. Settings \u2192 enable Developer Mode (required for LAN API, and to send a print)"),
           QStringLiteral("3. Note the 8-digit LAN access code on the LAN screen"),
           QStringLiteral("4. Note the serial number on the same screen"),
           QStringLiteral("5. Scan Network or Check IP to find it")}};
}

QString protocolLabel(std::optional<ElegooProtocol> protocol) {
  if (!protocol) return QStringLiteral("unknown protocol");
  switch (*protocol) {
    case ElegooProtocol::cc1:
      return QStringLiteral("SDCP (UDP :3000)");
    case ElegooProtocol::cc2:
      return QStringLiteral("Elegoo CC2 (UDP :52700)");
    case ElegooProtocol::moonraker:
      return QStringLiteral("Klipper / Moonraker (TCP :7125)");
  }
  return QStringLiteral("unknown protocol");
}

QString deviceTileTitle(const DiscoveredDevice& device) {
  if (device.brand == PrinterType::bambu) {
    const QString model = device.model.value_or(QString()).trimmed();
    return model.isEmpty() ? QStringLiteral("Bambu Lab printer") : BambuHalcyMake::toHalcyName(model);
  }
  return discoveredListTitle(device);
}

QString credentialLabel(Brand brand, bool moonraker) {
  if (moonraker) return QStringLiteral("Moonraker API key (only if required)");
  if (brand == PrinterType::prusa) return QStringLiteral("PrusaLink password / API key");
  if (brand == PrinterType::bambu) return QStringLiteral("Bambu LAN Access Code");
  if (brand == PrinterType::elegoo) return QStringLiteral("Centauri Carbon 2 access code");
  return QStringLiteral("LAN credential");
}

QString credentialHelper(Brand brand, bool moonraker) {
  if (moonraker) {
    return QStringLiteral(
        "Leave empty \u2014 most printers don't need one. Only if registering says a key is required: copy it from "
        "the printer's web page settings.");
  }
  if (brand == PrinterType::prusa) {
    return QStringLiteral(
        "MK4, MK4S, XL, CORE One: copy the Password from Connect \u2192 Settings \u2192 PrusaLink. Older Mini/MK3: "
        "use the API key if shown instead.");
  }
  if (brand == PrinterType::bambu) {
    return QStringLiteral("On the printer: Settings \u2192 WLAN \u2192 LAN \u2192 8-digit access code.");
  }
  if (brand == PrinterType::elegoo) {
    return QStringLiteral("Shown on the printer's LAN Only Mode screen. If the printer shows no code, try 907318.");
  }
  return QStringLiteral("Select a printer above to see the required credential.");
}

QString savedCredentialLabel(Brand brand) {
  return brand == PrinterType::prusa ? QStringLiteral("saved PrusaLink password") : QStringLiteral("saved access code");
}

std::optional<QString> detectedMake(const DiscoveredDevice& device) {
  const QString model = device.model.value_or(QString()).trimmed();
  if (model.isEmpty()) return std::nullopt;
  if (device.brand == PrinterType::bambu) return BambuHalcyMake::toHalcyName(model);
  return PrusaHalcyMake::toHalcyName(model);
}

QStringList modelOptions(Brand brand) {
  if (brand == PrinterType::bambu) return BambuHalcyMake::makeNames();
  if (brand == PrinterType::prusa) return PrusaHalcyMake::makeNames();
  return {};
}

QStringList moonrakerMakeOptions(Brand brand) {
  if (brand == PrinterType::qidi) return QidiHalcyMake::makeNames();
  if (brand == PrinterType::snapmaker) return SnapmakerHalcyMake::makeNames();
  if (brand == PrinterType::elegoo) {
    QStringList neptune;
    for (const QString& name : ElegooHalcyMake::makeNames()) {
      if (name.startsWith(QStringLiteral("Elegoo Neptune 4"))) neptune << name;
    }
    return neptune;
  }
  return {};
}

std::optional<QString> klipperMakeNamedBy(Brand brand, const DiscoveredDevice& device) {
  if (brand != PrinterType::qidi) return std::nullopt;
  std::optional<QString> make = qidiMakeNamedBy(device.name);
  if (!make) make = qidiMakeNamedBy(device.model.value_or(QString()));
  return make;
}

std::optional<QString> bambuMakeOf(const DiscoveredDevice& device) {
  const QString model = device.model.value_or(QString()).trimmed();
  return model.isEmpty() ? std::nullopt : std::optional<QString>(BambuHalcyMake::toHalcyName(model));
}

std::optional<QString> prusaMakeOf(const DiscoveredDevice& device) {
  if (const auto suggested = PrusaHalcyMake::suggestFromHostname(device.name)) return suggested;
  const QString model = device.model.value_or(QString()).trimmed();
  if (!model.isEmpty()) return PrusaHalcyMake::toHalcyName(model);
  return std::nullopt;
}

QString notFoundAt(Brand brand, const QString& address) {
  if (brand == PrinterType::prusa) {
    return QStringLiteral("No printer found at ") + address +
           QStringLiteral("\n\nConfirm PrusaLink is enabled and the password/username are correct.");
  }
  if (brand == PrinterType::elegoo) {
    return QStringLiteral("No Elegoo printer answered at ") + address +
           QStringLiteral("\n\nConfirm the printer is on this network and, on a Centauri Carbon 2, that LAN "
                          "Only Mode is enabled (Settings \u2192 Network).");
  }
  if (isMoonrakerBrand(brand)) {
    return QStringLiteral("No ") + (brand == PrinterType::qidi ? QStringLiteral("QIDI") : QStringLiteral("Snapmaker")) +
           QStringLiteral(" printer answered at ") + address +
           QStringLiteral("\n\nConfirm the printer is on and on this network \u2014 the address is on its "
                          "screen under Settings \u2192 Network.");
  }
  return QStringLiteral("No printer found at ") + address +
         QStringLiteral("\n\nConfirm the printer is on this network and has LAN Mode + Developer Mode "
                        "enabled (Settings \u2192 WLAN).");
}

bool needsEnrichment(const DiscoveredDevice& device, bool haveSecret) {
  return device.brand == PrinterType::prusa || (!hasKnownSerial(device) && haveSecret);
}

QString foundAt(const DiscoveredDevice& device) {
  if (device.brand == PrinterType::prusa) {
    // The title names the brand already ("Prusa MK4", or "Prusa" alone).
    return hasKnownSerial(device) ? QStringLiteral("Found ") + discoveredListTitle(device) + QStringLiteral(" at ") +
                                        device.ip + QStringLiteral(".")
                                  : QStringLiteral("Found a Prusa at ") + device.ip +
                                        QStringLiteral(" but could not read serial \u2014 check password.");
  }
  if (isKlipperDevice(device)) return QStringLiteral("Found a Klipper printer at ") + device.ip + QStringLiteral(".");
  if (device.brand == PrinterType::elegoo) {
    return QStringLiteral("Found ") + discoveredListTitle(device) + QStringLiteral(" at ") + device.ip +
           QStringLiteral(" via ") + protocolLabel(device.elegooProtocol) + QStringLiteral(".");
  }
  return QStringLiteral("Found a Bambu at ") + device.ip + QStringLiteral(".");
}

QString noPrintersFound() {
  return QStringLiteral(
      "No printers found on your network.\n\n"
      "\u2022 Enter the printer IP above and tap Check IP\n"
      "\u2022 Bambu: Settings \u2192 WLAN \u2192 enable LAN Mode + Developer Mode\n"
      "\u2022 Prusa: Connect \u2192 Settings \u2192 PrusaLink \u2192 Enable \u2192 copy Password\n"
      "\u2022 Elegoo Centauri Carbon 2: Settings \u2192 Network \u2192 enable LAN Only Mode\n"
      "\u2022 Elegoo Neptune 4 / QIDI / Snapmaker U1: just connect it to this network");
}

}  // namespace wizard_brands
