/*
 * Holds the user-facing texts in French, German and English and fills in their arguments.
 * InitializeLocalizedTexts builds the tables and publishes one of them through an atomic pointer,
 * which the other functions read on each call, so it has to run before texts are shown. Until then
 * the progress texts are empty and RenderLocalization returns a fixed placeholder. Errors made
 * here carry both the finished sentence and the entry with its arguments, so that the sentence can
 * be rendered again in the language loaded at display time.
 */
#include "common/localization/localization.h"

#include <array>
#include <atomic>

#include <fmt/format.h>

namespace tolvar::localization {

namespace {

// Pages of the maker's site that the texts link to; kept here and nowhere else.
namespace links {
constexpr std::string_view kDownloadFr = "https://www.norvane.ch/fr/telechargements";
constexpr std::string_view kDownloadDe = "https://www.norvane.ch/de/downloads";
constexpr std::string_view kHome = "https://www.norvane.ch";
constexpr std::string_view kHomeDomain = "www.norvane.ch";
constexpr std::string_view kNonStandardFolders =
    "https://www.norvane.ch/fr/support/dossier-installation-non-standard";
}  // namespace links

// Both arguments are inserted unescaped, so they must already be valid HTML. The result also
// becomes part of a template, so a "%s" or "%d" inside a link would consume an argument in Expand.
std::string Anchor(std::string_view href, std::string_view text) {
  return fmt::format("<a href=\"{}\">{}</a>", href, text);
}

// Correct only while DownloadCannotContinue is the highest enumerator. If one is added after it,
// this line must name the new one, or the array would be indexed past its end.
constexpr size_t kEntryCount = static_cast<size_t>(Localization::DownloadCannotContinue) + 1;

// One complete catalogue. An entry that is not set stays an empty string and renders as empty
// text, with no error.
struct Language {
  std::string downloading;
  std::string installing;
  std::string uninstalling;
  std::string waiting;
  // Text templates by entry, with %s, %d and %02d taking the arguments in order.
  std::array<std::string, kEntryCount> texts;
};

using E = Localization;

void Set(Language& language, E entry, std::string text) {
  language.texts[static_cast<size_t>(entry)] = std::move(text);
}

// Entries whose texts are the same in French and in English.
void SetSharedFrench(Language& l) {
  // With the arguments 5 and "x" this gives "05x".
  Set(l, E::ContinueQuestion, "%02d%s");
  Set(l, E::NotEnoughSpaceToFree,
      "Il n'y a pas assez d'espace disque sur votre ordinateur. Libérez au moins %d MB et "
      "reessayez.");
  Set(l, E::NotEnoughSpace, "Il n'y a pas assez d'espace disque sur votre ordinateur.");
  Set(l, E::ComponentInterrupted,
      "Le composant %s n'a pas pu être installé car vous avez interrompu son installation.");
  Set(l, E::ComponentSystemTooOld,
      "Le composant %s n'a pas pu être installé car votre système est trop ancien.");
  Set(l, E::ComponentOtherInstallation,
      "Le composant %s n'a pas pu être installé car une autre installation est en cours.");
  Set(l, E::ComponentMissingPermissions,
      "Le composant %s n'a pas pu être installé car vous n'avez pas les permissions "
      "nécessaires. Contactez votre administrateur système.");
  Set(l, E::ComponentWrongDateTime,
      "Le composant %s n'a pas pu être installé car la date et l'heure ne sont pas correctes.");
  Set(l, E::ComponentFatalError,
      "Le composant %s n'a pas pu être installé car une erreur fatale a eu lieu.");
  // Takes the component first and the error code second. Expand has no numbered placeholders, so
  // each translation must keep this order; the German one does.
  Set(l, E::ComponentFatalErrorCode,
      "Le composant %s n'a pas pu être installé car une erreur fatale a eu lieu (%s).");
  Set(l, E::AntivirusBlocking,
      "L'installation de Tolvar ne peut pas continuer car probablement un antivirus bloque le "
      "processus. Contactez votre administrateur système afin de résoudre le problème.");
  Set(l, E::DownloadCannotContinue,
      "Le téléchargement de Tolvar ne peut pas se poursuivre. Reéssayez plus tard.");
}

// Has no full stop, because French() appends one while English() uses the text as it is.
constexpr std::string_view kFirewallFr =
    "Un pare-feu bloque probablement le téléchargement (par ex. SonicWall). Contactez votre "
    "administrateur système afin qu'il débloque toute requête vers %s";

// The link is a parameter because the two catalogues sharing this sentence point to different
// pages.
std::string LegacyNetworkFr(std::string_view link) {
  return "Une ancienne installation de Tolvar sur un emplacement réseau a été détectée. Pour "
         "pouvoir migrer vers Tolvar 2022, suivez cette " +
         Anchor(link, "procédure") + " ou contactez Norvane SA.";
}

Language French() {
  Language l;
  l.downloading = "Téléchargement de Tolvar en cours...";
  l.installing = "Installation de Tolvar en cours...";
  l.uninstalling = "Désinstallation de Tolvar en cours...";
  l.waiting = "Attendez un instant...";
  // Leaves four entries open: InstallerTooOld, ProgramsToClose, FirewallBlocking and
  // LegacyNetworkInstallation. Each catalogue that calls it must set these itself.
  SetSharedFrench(l);
  Set(l, E::InstallerTooOld,
      "Cet installateur est trop ancien. Téléchargez le dernier installateur depuis " +
          Anchor(links::kDownloadFr, "ici") + ".");
  Set(l, E::ProgramsToClose, "Avant de continuer, quittez les logiciels suivants: %s.");
  Set(l, E::FirewallBlocking, std::string(kFirewallFr) + ".");
  Set(l, E::LegacyNetworkInstallation, LegacyNetworkFr(links::kNonStandardFolders));
  return l;
}

// The English catalogue holds French texts for most entries.
Language English() {
  Language l;
  l.downloading = "Downloading Tolvar...";
  l.installing = "Installing Tolvar...";
  l.uninstalling = "Uninstalling Tolvar...";
  l.waiting = "Operation in progress...";
  SetSharedFrench(l);
  Set(l, E::InstallerTooOld,
      "Cet installeur est trop ancien. Téléchargez le dernier installeur depuis le site web " +
          Anchor(links::kHome, links::kHomeDomain));
  Set(l, E::ProgramsToClose, "Pour continuer l'installation, quittez les logiciels suivants: %s.");
  Set(l, E::FirewallBlocking, std::string(kFirewallFr));
  Set(l, E::LegacyNetworkInstallation, LegacyNetworkFr(links::kHome));
  return l;
}

// Does not start from the shared texts, so every entry must be set here; a new shared entry needs
// a line of its own in this function.
Language German() {
  Language l;
  l.downloading = "Tolvar wird heruntergeladen\u2026";
  l.installing = "Tolvar wird installiert\u2026";
  l.uninstalling = "Tolvar wird deinstalliert\u2026";
  l.waiting = "Warten Sie einen Moment...";
  Set(l, E::ContinueQuestion, "%02d%s");
  Set(l, E::InstallerTooOld,
      "Dieses Installationsprogramm ist zu alt. Laden Sie das aktuelle Installationsprogram von " +
          Anchor(links::kDownloadDe, "hier") + " herunter.");
  Set(l, E::NotEnoughSpaceToFree,
      "Auf Ihrem Computer ist nicht genügend freier Speicherplatz vorhanden. Machen Sie Platz "
      "für mindestens %d MB und versuchen Sie es nocheinmal.");
  Set(l, E::NotEnoughSpace,
      "Auf Ihrem Computer ist nicht genügend freier Speicherplatz vorhanden.");
  Set(l, E::ComponentInterrupted,
      "Die Komponente %s konnte nicht installiert werden, weil Sie die Installation abgebrochen "
      "haben.");
  Set(l, E::ComponentSystemTooOld,
      "Die Komponente %s konnte nicht installiert werden, weil Ihr System zu alt ist.");
  Set(l, E::ComponentOtherInstallation,
      "Die Komponente %s konnte nicht installiert werden, weil eine andere Installation im Gange "
      "ist.");
  Set(l, E::ComponentMissingPermissions,
      "Die Komponente %s konnte nicht installiert werden, weil Sie nicht über die notwendigen "
      "Rechte verfügen.");
  Set(l, E::ComponentWrongDateTime,
      "Die Komponente %s konnte nicht installiert werden, weil das Datum und die Uhrzeit Ihres "
      "Computers falsch eingestellt sind.");
  Set(l, E::ComponentFatalError,
      "Die Komponente %s konnte nicht installiert werden, weil ein fataler Fehler aufgetreten "
      "ist.");
  Set(l, E::ComponentFatalErrorCode,
      "Die Komponente %s konnte nicht installiert werden, weil ein fataler Fehler aufgetreten "
      "ist (%s).");
  Set(l, E::ProgramsToClose,
      "Damit die Installation fortfahren kann müssen Sie folgende Programme beenden: %s.");
  Set(l, E::FirewallBlocking,
      "Ein Firewall blockiert vermutlich den Download (z.b. SonicWall). Nehmen Sie mit ihrem "
      "Systemadministrator Kontakt, damit Anfragen an %s nicht mehr blockiert werden.");
  Set(l, E::AntivirusBlocking,
      "Die Installation von Tolvar kann nicht fortgeführt werden, weil sehr Wahrscheinlich eine "
      "Antivirus Software de Installationsprozess behindert.");
  Set(l, E::LegacyNetworkInstallation,
      "Eine bestehende Tolvar Installation auf einem Netzwerkserver wurde entdeckt. Um Tolvar "
      "2022 installieren zu können folgen Sie dieser " +
          Anchor(links::kNonStandardFolders, "Prozedur") +
          ", oder nehmen Sie mit Norvane SA Kontakt auf.");
  Set(l, E::DownloadCannotContinue,
      "Le téléchargement de Tolvar ne peut pas se poursuivre. Reéssayez plus tard.");
  return l;
}

// The process-wide catalogue: null until loaded. The languages are built once and never
// freed, so a reader on another thread always sees a complete table.
std::atomic<const Language*> gLoaded{nullptr};

const Language& LoadedOrEmpty() {
  // Lets the progress functions return a reference even before a language is loaded.
  static const Language kEmpty;
  // The acquire pairs with the release in InitializeLocalizedTexts: a thread that sees the pointer
  // also sees the finished strings behind it.
  const Language* loaded = gLoaded.load(std::memory_order_acquire);
  return loaded ? *loaded : kEmpty;
}

// The placeholder does not restrict the type: a string given for %d is inserted as it stands.
std::string ArgText(const Arg& arg) {
  if (const auto* text = std::get_if<std::string>(&arg)) return *text;
  return std::to_string(std::get<int64_t>(arg));
}

// Expands %s, %d and %02d with the arguments in order; a missing argument shows as
// "%!s(MISSING)" rather than failing, since the text goes to a user.
std::string Expand(std::string_view format, const std::vector<Arg>& args) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    // A percent sign at the very end has no verb after it and is copied as ordinary text.
    if (format[i] != '%' || i + 1 >= format.size()) {
      out += format[i];
      continue;
    }
    std::string_view rest = format.substr(i + 1);
    size_t width = 0;
    char verb = rest[0];
    // Tested before the single-letter verbs because its first character is '0'. Adding 3 here and
    // 1 in the loop header steps over the four characters of "%02d".
    if (rest.starts_with("02d")) {
      width = 2;
      verb = 'd';
      i += 3;
    } else if (verb == 's' || verb == 'd') {
      i += 1;
    } else {
      // Only the percent sign is copied, and the next character is examined afresh. There is thus
      // no escape: "%%" yields two signs, and "%%s" yields one sign followed by the argument.
      out += format[i];
      continue;
    }
    if (next >= args.size()) {
      out += fmt::format("%!{}(MISSING)", verb);
      continue;
    }
    // The argument goes straight to the output and is not scanned again, so a percent sign in a
    // component name stays plain text. Surplus arguments are ignored.
    std::string text = ArgText(args[next++]);
    if (verb == 'd' && text.size() < width) {
      bool negative = !text.empty() && text[0] == '-';
      // The width includes the sign: 7 becomes "07", while 12 and -5 already have two characters
      // and stay unchanged. Inserting after a minus sign would matter for numbers only with a
      // larger width.
      text.insert(negative ? 1 : 0, width - text.size(), '0');
    }
    out += text;
  }
  return out;
}

}  // namespace

// The first call builds all three tables, whichever is chosen; later calls only switch the
// pointer, so references handed out earlier stay valid. The locale must match exactly in lower
// case: "de-ch" selects German, but "de-DE" falls back to French.
void InitializeLocalizedTexts(std::string_view locale) {
  static const Language kFrench = French();
  static const Language kGerman = German();
  static const Language kEnglish = English();
  const Language* chosen = &kFrench;
  if (locale == "de-ch") chosen = &kGerman;
  if (locale == "en-us") chosen = &kEnglish;
  gLoaded.store(chosen, std::memory_order_release);
}

const std::string& DownloadingText() { return LoadedOrEmpty().downloading; }
const std::string& InstallingText() { return LoadedOrEmpty().installing; }
const std::string& UninstallingText() { return LoadedOrEmpty().uninstalling; }
const std::string& WaitingText() { return LoadedOrEmpty().waiting; }

std::string RenderLocalization(Localization entry, const std::vector<Arg>& args) {
  const Language* loaded = gLoaded.load(std::memory_order_acquire);
  // The catalogue must be checked before it is used below, and Unset stands for no text, so it
  // gets the same placeholder.
  if (loaded == nullptr || entry == Localization::Unset) return std::string(kUninitializedText);
  const std::string& format = loaded->texts[static_cast<size_t>(entry)];
  // This entry accepts any number of names but has one placeholder, so they are joined first:
  // "a.exe" and "b.exe" become "a.exe, b.exe". Without this, Expand would show only the first.
  if (entry == Localization::ProgramsToClose) {
    std::string names;
    for (size_t i = 0; i < args.size(); ++i) {
      if (i > 0) names += ", ";
      names += ArgText(args[i]);
    }
    // With no names, an empty string is still passed, so the text shows nothing there instead of
    // the MISSING marker.
    return Expand(format, {Arg(std::move(names))});
  }
  return Expand(format, args);
}

Error MakeStratockError(Localization entry, std::vector<Arg> args) {
  // Must precede the return, which moves `args` into the error detail.
  std::string text = RenderLocalization(entry, args);
  return Error(ErrorKind::Stratock, std::move(text), std::nullopt, std::nullopt,
               StratockErrorDetail{entry, std::move(args)});
}

std::string StratockErrorText(const Error& error) {
  // The pointer form of any_cast gives null instead of throwing when the detail holds another type
  // or nothing. Such errors fall through to their plain message.
  if (const auto* detail = std::any_cast<StratockErrorDetail>(&error.detail());
      detail && error.kind() == ErrorKind::Stratock) {
    // Rendered anew rather than taken from the message: an error created before a language was
    // loaded holds the placeholder, yet shows its proper text once one is.
    return RenderLocalization(detail->Localizazion, detail->Args);
  }
  return error.message();
}

// Looks at the kind alone, so it is also true for an error that carries no entry.
bool IsStratockError(const Error& error) { return error.kind() == ErrorKind::Stratock; }

bool IsStratockErrorCode(const Error& error, Localization entry) {
  if (error.kind() != ErrorKind::Stratock) return false;
  const auto* detail = std::any_cast<StratockErrorDetail>(&error.detail());
  // An error of the right kind but without the detail matches no entry.
  return detail != nullptr && detail->Localizazion == entry;
}

}  // namespace tolvar::localization
