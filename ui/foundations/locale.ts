// The user's locale in the page's texts. The page is written in English: a number inside one of its
// sentences takes Latin digits, with the locale's grouping and decimal mark, since Arabic-Indic
// digits in an English sentence read wrong and reorder it. Dates and times keep the locale's own
// forms, the hour written as that locale's clock writes it ("08:05" in German, "8:05" in Japanese).

let chosen: string | undefined;

/** The web view's default locale, as its Intl formatters use it. */
export function userLocale(): string {
  chosen ??= new Intl.NumberFormat().resolvedOptions().locale;
  return chosen;
}

/** Tests: the page as it runs under `locale`; undefined goes back to the engine's own. */
export function setUserLocaleForTesting(locale: string | undefined): void {
  chosen = locale;
}

// A formatter costs the web view a fraction of a millisecond to build: too much for lists of
// thousands of rows, so each locale and set of options keeps one.
const dateFormats = new Map<string, Intl.DateTimeFormat>();
const numberFormats = new Map<string, Intl.NumberFormat>();

/** One formatter per locale and options, in the user's locale. */
export function dateFormat(options: Intl.DateTimeFormatOptions): Intl.DateTimeFormat {
  const locale = userLocale();
  const key = `${locale} ${JSON.stringify(options)}`;
  let format = dateFormats.get(key);
  if (!format) {
    format = new Intl.DateTimeFormat(locale, options);
    dateFormats.set(key, format);
  }
  return format;
}

/** `n` for an English sentence: Latin digits, the user's locale's grouping and decimal mark. */
export function numberText(n: number, options: Intl.NumberFormatOptions = {}): string {
  const locale = userLocale();
  const key = `${locale} ${JSON.stringify(options)}`;
  let format = numberFormats.get(key);
  if (!format) {
    format = new Intl.NumberFormat(locale, { ...options, numberingSystem: 'latn' });
    numberFormats.set(key, format);
  }
  return format.format(n);
}

const hourForms = new Map<string, 'numeric' | '2-digit'>();

/**
 * The hour as the locale's own short time writes it. Intl's "numeric" hour drops the leading zero
 * of locales that keep it (German and British clocks write "08:05"), so the form is read from the
 * locale's default time of a morning hour.
 */
export function hourForm(): 'numeric' | '2-digit' {
  const locale = userLocale();
  let form = hourForms.get(locale);
  if (!form) {
    const hour = new Intl.DateTimeFormat(locale, { timeStyle: 'short' })
      .formatToParts(new Date(2000, 0, 1, 8, 5))
      .find((part) => part.type === 'hour');
    form = hour !== undefined && [...hour.value].length >= 2 ? '2-digit' : 'numeric';
    hourForms.set(locale, form);
  }
  return form;
}

/** The hour and two-digit minute of a time, as the locale's clock writes them. */
export function clockFields(): Pick<Intl.DateTimeFormatOptions, 'hour' | 'minute'> {
  return { hour: hourForm(), minute: '2-digit' };
}
