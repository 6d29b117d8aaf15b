/*
 * Checks the texts and errors shown to the user in French, German and English, and what is left of
 * an error's identity once it is copied or wrapped. InitializeLocalizedTexts replaces one
 * catalogue shared by the whole process, so each test loads the locale it needs, and the first
 * test depends on none having been loaded. NewStratockError ties a code and its arguments to an
 * error; StratockErrorText uses them to render the text again under whichever catalogue is loaded
 * by then. Several expected texts are French under "en-us" or "de-ch", which pins the catalogues
 * as they stand.
 */
#include "common/localization/localization.h"

#include <gtest/gtest.h>

#include <functional>

namespace tolvar::localization {
namespace {

// Must run before any test loads a catalogue (each CTest case is its own process; in a
// whole-binary run this test comes first).
TEST(LocalizationTest, BeforeLoadingEveryTextIsTheUnsetText) {
  Error error = NewStratockError(Localization::NotEnoughSpaceToFree, 10);
  EXPECT_EQ(error.message(), kUninitializedText);
  // The code is attached even while there is no text, so callers can tell errors apart before a
  // catalogue is loaded.
  EXPECT_TRUE(IsStratockErrorCode(error, Localization::NotEnoughSpaceToFree));
  EXPECT_FALSE(IsStratockErrorCode(error, Localization::NotEnoughSpace));
  // The entry is kept, so the same error renders once the catalogue is there.
  InitializeLocalizedTexts("fr-ch");
  // The 10 comes from the argument kept since the error was made, before there was a text to put
  // it in.
  EXPECT_EQ(StratockErrorText(error),
            "Il n'y a pas assez d'espace disque sur votre ordinateur. Libérez au moins 10 MB et "
            "reessayez.");
}

TEST(LocalizationTest, StepTextsPerLanguage) {
  struct Case {
    const char* locale;
    const char* downloading;
    const char* installing;
    const char* uninstalling;
    const char* waiting;
  };
  // The German step texts end in a single ellipsis character, given as its UTF-8 bytes, where the
  // others have three dots. The comparison is byte for byte, so one cannot stand for the other.
  const Case cases[] = {
      {"fr-ch", "Téléchargement de Tolvar en cours...", "Installation de Tolvar en cours...",
       "Désinstallation de Tolvar en cours...", "Attendez un instant..."},
      {"de-ch", "Tolvar wird heruntergeladen\xE2\x80\xA6", "Tolvar wird installiert\xE2\x80\xA6",
       "Tolvar wird deinstalliert\xE2\x80\xA6", "Warten Sie einen Moment..."},
      {"en-us", "Downloading Tolvar...", "Installing Tolvar...", "Uninstalling Tolvar...",
       "Operation in progress..."},
      // The locale is compared exactly: anything else is French.
      {"DE-CH", "Téléchargement de Tolvar en cours...", "Installation de Tolvar en cours...",
       "Désinstallation de Tolvar en cours...", "Attendez un instant..."},
      {"it-ch", "Téléchargement de Tolvar en cours...", "Installation de Tolvar en cours...",
       "Désinstallation de Tolvar en cours...", "Attendez un instant..."},
  };
  // The order matters: "DE-CH" follows "en-us", so its French result shows that an unknown locale
  // loads French and does not leave the previous catalogue in place.
  for (const auto& c : cases) {
    InitializeLocalizedTexts(c.locale);
    EXPECT_EQ(DownloadingText(), c.downloading) << c.locale;
    EXPECT_EQ(InstallingText(), c.installing) << c.locale;
    EXPECT_EQ(UninstallingText(), c.uninstalling) << c.locale;
    EXPECT_EQ(WaitingText(), c.waiting) << c.locale;
  }
}

TEST(LocalizationTest, ErrorTextsPerLanguage) {
  // Copies the arguments and returns a function that makes the error later. The table is built
  // before the loop loads any locale, so an error made on the spot would come too early for its
  // case.
  auto make = [](auto... args) { return [=] { return NewStratockError(args...); }; };
  struct Lazy {
    const char* locale;
    std::function<Error()> error;
    std::string text;
  };
  // ProgramsToClose takes any number of names and joins them with ", "; with none the sentence
  // stays, with nothing before its full stop. ContinueQuestion pads its number to two digits: 7
  // gives "07", while 123 is left whole. Unset ignores its argument and gives the same text as a
  // missing catalogue.
  const Lazy cases[] = {
      {"en-us", make(Localization::NotEnoughSpaceToFree, 1024),
       "Il n'y a pas assez d'espace disque sur votre ordinateur. Libérez au moins 1024 MB et reessayez."},
      {"de-ch", make(Localization::NotEnoughSpaceToFree, 5),
       "Auf Ihrem Computer ist nicht genügend freier Speicherplatz vorhanden. Machen Sie Platz für "
       "mindestens 5 MB und versuchen Sie es nocheinmal."},
      {"fr-ch", make(Localization::ProgramsToClose, "A", "B", std::string("C")),
       "Avant de continuer, quittez les logiciels suivants: A, B, C."},
      {"fr-ch", make(Localization::ProgramsToClose), "Avant de continuer, quittez les logiciels suivants: ."},
      {"en-us", make(Localization::ProgramsToClose, "Ledger"),
       "Pour continuer l'installation, quittez les logiciels suivants: Ledger."},
      {"de-ch", make(Localization::ProgramsToClose, "A", "B"),
       "Damit die Installation fortfahren kann müssen Sie folgende Programme beenden: A, B."},
      {"fr-ch", make(Localization::ContinueQuestion, 7, "Proceed?"), "07Proceed?"},
      {"de-ch", make(Localization::ContinueQuestion, 123, "Proceed?"), "123Proceed?"},
      {"de-ch", make(Localization::ComponentFatalErrorCode, "VC++", "1603"),
       "Die Komponente VC++ konnte nicht installiert werden, weil ein fataler Fehler aufgetreten ist (1603)."},
      {"fr-ch", make(Localization::FirewallBlocking, "dl.example"),
       "Un pare-feu bloque probablement le téléchargement (par ex. SonicWall). Contactez votre "
       "administrateur système afin qu'il débloque toute requête vers dl.example."},
      {"en-us", make(Localization::FirewallBlocking, "dl.example"),
       "Un pare-feu bloque probablement le téléchargement (par ex. SonicWall). Contactez votre "
       "administrateur système afin qu'il débloque toute requête vers dl.example"},
      {"de-ch", make(Localization::DownloadCannotContinue),
       "Le téléchargement de Tolvar ne peut pas se poursuivre. Reéssayez plus tard."},
      {"fr-ch", make(Localization::Unset, "x"), std::string(kUninitializedText)},
  };
  for (const auto& c : cases) {
    InitializeLocalizedTexts(c.locale);
    Error error = c.error();
    EXPECT_EQ(error.message(), c.text) << c.locale;
    // Formatting an error directly has to give the same text as message().
    EXPECT_EQ(fmt::format("{}", error), c.text);
  }
}

TEST(LocalizationTest, LinkedTextsHoldAnAnchor) {
  InitializeLocalizedTexts("fr-ch");
  // Takes two versions as arguments, yet the text uses no "2.0.0": an argument without a place in
  // the text is dropped without an error.
  std::string fr = NewStratockError(Localization::InstallerTooOld, "2.0.0", "1.0.0").message();
  EXPECT_TRUE(fr.starts_with("Cet installateur est trop ancien. Téléchargez le dernier installateur depuis <a href=\"https://"));
  EXPECT_TRUE(fr.ends_with("\">ici</a>.")) << fr;
  EXPECT_EQ(fr.find("2.0.0"), std::string::npos);
  // Taken while French is loaded, to be compared with the text made under the next catalogue.
  std::string legacyFr = NewStratockError(Localization::LegacyNetworkInstallation).message();
  InitializeLocalizedTexts("en-us");
  std::string en = NewStratockError(Localization::InstallerTooOld, "2.0.0", "1.0.0").message();
  EXPECT_TRUE(en.ends_with("</a>")) << en;
  std::string legacyEn = NewStratockError(Localization::LegacyNetworkInstallation).message();
  EXPECT_NE(legacyFr, legacyEn);  // same text, other link
  EXPECT_TRUE(legacyEn.ends_with("\">procédure</a> ou contactez Norvane SA.")) << legacyEn;
  InitializeLocalizedTexts("de-ch");
  EXPECT_TRUE(NewStratockError(Localization::LegacyNetworkInstallation)
                  .message()
                  .ends_with("\">Prozedur</a>, oder nehmen Sie mit Norvane SA Kontakt auf."));
}

TEST(LocalizationTest, ErrorsRenderInTheLanguageLoadedWhenAsked) {
  InitializeLocalizedTexts("fr-ch");
  // Made under French and rendered under German below: the catalogue loaded at the time of asking
  // decides, not the one at the time of making.
  Error error = NewStratockError(Localization::NotEnoughSpace);
  InitializeLocalizedTexts("de-ch");
  EXPECT_EQ(StratockErrorText(error),
            "Auf Ihrem Computer ist nicht genügend freier Speicherplatz vorhanden.");
  // An error without a code has nothing to look up and gives back its own message.
  EXPECT_EQ(StratockErrorText(Error("plain")), "plain");
}

TEST(LocalizationTest, IsStratockErrorCode) {
  InitializeLocalizedTexts("fr-ch");
  Error error = NewStratockError(Localization::NotEnoughSpace);
  EXPECT_TRUE(IsStratockError(error));
  EXPECT_TRUE(IsStratockErrorCode(error, Localization::NotEnoughSpace));
  EXPECT_FALSE(IsStratockErrorCode(error, Localization::NotEnoughSpaceToFree));
  // Same text, but no code: an error is recognised by what is attached to it, never by its
  // wording.
  Error plain(error.message());
  EXPECT_FALSE(IsStratockError(plain));
  EXPECT_FALSE(IsStratockErrorCode(plain, Localization::NotEnoughSpace));
  // Wrapping does not carry the code over, so a caller that needs to know the code has to ask
  // before it wraps the error.
  Error wrapped = Wrapf(error, "step: {}", error);
  EXPECT_FALSE(IsStratockError(wrapped));
  EXPECT_FALSE(IsStratockErrorCode(wrapped, Localization::NotEnoughSpace));
}

}  // namespace
}  // namespace tolvar::localization
