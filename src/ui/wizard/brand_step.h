#pragma once

#include <QWidget>

class AddPrinterWizardModel;

namespace wizard_ui {

// The first step of the wizard: one button per brand, each choosing its brand.
class BrandStep : public QWidget {
 public:
  explicit BrandStep(AddPrinterWizardModel* model);
};

}  // namespace wizard_ui
