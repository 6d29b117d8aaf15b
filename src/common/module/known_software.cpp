/*
 * Keeps a constant list that maps executable names to display names in three languages, built on
 * first use and shared by the whole process. KnownSoftwares goes through
 * tryInitializeKnownSoftwares before it hands out the rows, so its callers need no set-up call of
 * their own. The rows are written only inside the once-guarded build, which is why the returned
 * reference can be read from several threads without a lock.
 */
#include "common/module/known_software.h"

#include <mutex>

namespace tolvar::module {

namespace {

// The rows are empty until the build guarded by the flag has run, so they must be read only after
// that.
struct Table {
  std::once_flag built;
  std::vector<KnownSoftware> rows;
};

Table& table() {
  // A function-local static is created on the first call, independent of the order in which other
  // static objects are initialised.
  static Table instance;
  return instance;
}

// All five parameters are plain strings, so a swapped pair still compiles and merely shows the
// wrong language or breaks the match on the executable name.
KnownSoftware row(std::string id, std::string name, std::string french, std::string german,
                  std::string english) {
  return KnownSoftware{std::move(id), std::move(name),
                       model::Word{{std::string(model::kLocaleFrench), std::move(french)},
                                   {std::string(model::kLocaleGerman), std::move(german)},
                                   {std::string(model::kLocaleEnglish), std::move(english)}}};
}

std::vector<KnownSoftware> buildTable() {
  return {
      // The legacy modules, under their legacy executable names.
      row("tv.invoicing", "invoicing.exe", "Facturation Tolvar", "Tolvar Fakturierung",
          "Tolvar Invoicing"),
      row("tv.ledger", "ledger.exe", "Comptabilité Tolvar", "Tolvar Buchhaltung", "Tolvar Ledger"),
      row("tv.wages", "wages8.exe", "Salaires Tolvar", "Tolvar Lohnbuchhaltung", "Tolvar Wages"),
      row("tv.ledgerpublic", "ledgerpub.exe", "Comptabilité publique Tolvar",
          "Tolvar Öffentliche Buchhaltung", "Tolvar Public Ledger"),
      // The programs of the current suite.
      row("tv.shell", "norvane-tolvar-shell.exe", "Accueil Tolvar", "Tolvar Startseite",
          "Tolvar Home"),
      row("tv.contacts", "tolvar-contacts.exe", "Contacts Tolvar", "Tolvar Kontakte",
          "Tolvar Contacts"),
      row("tv.stock", "tolvar-stock.exe", "Stock Tolvar", "Tolvar Lagerverwaltung",
          "Tolvar Inventory"),
      row("tv.timesheet", "tolvar-timesheet.exe", "Saisie des heures Tolvar",
          "Tolvar Zeiterfassung", "Tolvar Timesheet"),
      row("tv.backup", "NvBackup.exe", "Sauvegarde Tolvar", "Tolvar Datensicherung",
          "Tolvar Backup"),
      row("tv.syncservice", "tolvar-sync-service.exe", "Service de synchronisation Tolvar",
          "Tolvar Synchronisationsdienst", "Tolvar synchronisation service"),
      row("tv.bankservice", "tolvar-bank-service.exe", "Service bancaire Tolvar",
          "Tolvar Bankdienst", "Tolvar banking service"),
      row("tv.taxsender", "tolvar-tax-sender.exe", "Transmission des données fiscales Tolvar",
          "Tolvar Steuerdatenübermittlung", "Tolvar tax data sender"),
      row("tv.oldupdater", "NvUpdater.exe", "Ancien programme de mise à jour Tolvar",
          "Alter Tolvar Updater", "Tolvar former updater"),
      row("tv.reportservice", "tolvar-report-service.exe", "Service de rapports Tolvar",
          "Tolvar Berichtsdienst", "Tolvar reporting service"),
  };
}

}  // namespace

void tryInitializeKnownSoftwares() {
  Table& state = table();
  // A once-flag rather than no lock at all: the table may be asked for from a listener task.
  std::call_once(state.built, [&state] { state.rows = buildTable(); });
}

const std::vector<KnownSoftware>& KnownSoftwares() {
  tryInitializeKnownSoftwares();
  return table().rows;
}

}  // namespace tolvar::module
