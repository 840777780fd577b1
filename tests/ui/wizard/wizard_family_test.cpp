// The wizard offers whatever families are registered: a family that exists only in
// tests shows with its own texts, steps and rules, and the built-in brands go.

#include <gtest/gtest.h>

#include "support/bench_family.h"
#include "wizard_fixture.h"

namespace {

using namespace testing_support;
using Step = AddPrinterWizardModel::Step;

TEST(WizardFamilies, ARegisteredFamilyIsOfferedWithItsOwnGuide) {
  const BenchFamilyRegistration registration(std::make_shared<BenchFamily>());
  WizardFixture w;
  const QList<AddPrinterWizardModel::BrandInfo> brands = AddPrinterWizardModel::brands();
  ASSERT_EQ(brands.size(), 1);
  EXPECT_EQ(brands[0].brand, BenchFamily::brand);
  EXPECT_EQ(brands[0].label, QStringLiteral("Bench"));
  EXPECT_EQ(brands[0].modelLine, QStringLiteral("T1, T2"));
  EXPECT_EQ(AddPrinterWizardModel::brandColor(BenchFamily::brand), QColor::fromRgba(0xFF336699));

  const DiscoveredDevice t1 = BenchFamily::printer(QStringLiteral("BENCH01"), QStringLiteral("192.168.1.90"));
  w.pick(BenchFamily::brand, t1);
  EXPECT_EQ(w.m().dialogTitle(), QStringLiteral("Add Bench Printer"));
  EXPECT_EQ(w.m().setupHelp().heading, QStringLiteral("How to set up a bench printer"));
  EXPECT_EQ(w.m().steps(), (QList<Step>{Step::brand, Step::find, Step::credential, Step::confirm}));
  EXPECT_EQ(w.m().credentialLabel(), QStringLiteral("Bench key"));
  // The family's serial rule and its need of a credential decide the gate.
  EXPECT_FALSE(w.m().canAdd());
  w.m().setCredential(QStringLiteral("k1"));
  EXPECT_TRUE(w.m().canAdd());
  w.m().setSerial(QStringLiteral("T-1"));
  EXPECT_FALSE(w.m().canAdd());
}

TEST(WizardFamilies, TheBuiltInBrandsComeBackWithTheirFamilies) {
  { const BenchFamilyRegistration registration(std::make_shared<BenchFamily>()); }
  QStringList labels;
  for (const AddPrinterWizardModel::BrandInfo& info : AddPrinterWizardModel::brands()) labels << info.label;
  EXPECT_EQ(labels, (QStringList{"Bambu Lab", "Prusa", "Elegoo", "QIDI", "Snapmaker"}));
}

}  // namespace
