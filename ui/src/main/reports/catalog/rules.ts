// Pure rules of the new-report dialog: how the template catalogue is put together, the search,
// the report slots, what the button under a template offers, and what a failed creation says.
import type { CommandError } from '../../../shared/command';
import type { TemplateCategory, TemplateMeta } from '../templateData';
import { type ReportItem, backendTimeMs } from '../rules';

/** How many templates of the first category "Рекомендуем" shows. */
export const RECOMMENDED_COUNT = 3;
/** The category whose templates are recommended, when it exists. */
export const RECOMMENDED_SLUG = 'meeting';

export type SectionId = { kind: 'recommended' } | { kind: 'category'; slug: string } | { kind: 'mine' };

export interface CatalogSection {
  id: SectionId;
  /** The category's name; empty for "Рекомендуем" and "Мои шаблоны", which the page names. */
  name: string;
  templates: TemplateMeta[];
}

/** Where a template first appears: in a category (with its name) or among the user's own. */
export interface TemplatePlace {
  template: TemplateMeta;
  section: SectionId;
  categoryName: string;
}

export interface Catalog {
  /** "Рекомендуем", one per category by `ui_order`, then "Мои шаблоны". */
  sections: CatalogSection[];
  /** Every template once, in catalogue order (what the search goes through). */
  all: TemplateMeta[];
  /** A template's first place, by guid. */
  places: Map<string, TemplatePlace>;
}

export function sectionKey(id: SectionId): string {
  return id.kind === 'category' ? `category:${id.slug}` : id.kind;
}

/** The part of a test id that names a section: the slug, "mine" or "recommended". */
export function sectionTestId(id: SectionId): string {
  return id.kind === 'category' ? id.slug : id.kind;
}

export function sameSection(a: SectionId, b: SectionId): boolean {
  return sectionKey(a) === sectionKey(b);
}

function list<T>(value: readonly T[] | null | undefined): T[] {
  return Array.isArray(value) ? [...value] : [];
}

/** Oldest `created_at` first; unknown times last, in the backend's order. */
export function byCreation(templates: readonly TemplateMeta[] | null | undefined): TemplateMeta[] {
  return list(templates)
    .map((t, i) => ({ t, i, at: backendTimeMs(t.created_at) }))
    .sort((a, b) => {
      if (a.at === null && b.at === null) return a.i - b.i;
      if (a.at === null) return 1;
      if (b.at === null) return -1;
      return a.at - b.at || a.i - b.i;
    })
    .map((x) => x.t);
}

/** The categories by ascending `ui_order`, ties in the backend's order. */
export function byUiOrder(categories: readonly TemplateCategory[] | null | undefined): TemplateCategory[] {
  return list(categories)
    .map((c, i) => ({ c, i }))
    .sort((a, b) => (a.c.ui_order ?? 0) - (b.c.ui_order ?? 0) || a.i - b.i)
    .map((x) => x.c);
}

/**
 * The catalogue from the categories, each category's templates (by slug) and the user's own
 * templates. A template met twice is listed in each of its sections but keeps its first place
 * for look-ups by guid.
 */
export function buildCatalog(
  categories: readonly TemplateCategory[] | null | undefined,
  templatesBySlug: ReadonlyMap<string, readonly TemplateMeta[] | null | undefined>,
  mine: readonly TemplateMeta[] | null | undefined,
): Catalog {
  const places = new Map<string, TemplatePlace>();
  const all: TemplateMeta[] = [];
  const note = (template: TemplateMeta, section: SectionId, categoryName: string) => {
    if (places.has(template.guid)) return;
    places.set(template.guid, { template, section, categoryName });
    all.push(template);
  };
  const categorySections: CatalogSection[] = byUiOrder(categories).map((c) => {
    const templates = byCreation(templatesBySlug.get(c.slug));
    const id: SectionId = { kind: 'category', slug: c.slug };
    for (const t of templates) note(t, id, c.name);
    return { id, name: c.name, templates };
  });
  const own = byCreation(mine);
  for (const t of own) note(t, { kind: 'mine' }, '');
  const source =
    categorySections.find((s) => s.id.kind === 'category' && s.id.slug === RECOMMENDED_SLUG) ?? categorySections[0] ?? null;
  return {
    sections: [
      { id: { kind: 'recommended' }, name: '', templates: source ? source.templates.slice(0, RECOMMENDED_COUNT) : [] },
      ...categorySections,
      { id: { kind: 'mine' }, name: '', templates: own },
    ],
    all,
    places,
  };
}

/** Text as the search compares it: Russian lower case, "ё" read as "е". */
export function searchForm(text: string): string {
  return text.toLocaleLowerCase('ru-RU').replaceAll('ё', 'е');
}

/** Null while the trimmed query is empty (no search); else the templates whose name or description holds it. */
export function searchTemplates(all: readonly TemplateMeta[], query: string): TemplateMeta[] | null {
  const wanted = searchForm(query.trim());
  if (wanted === '') return null;
  return all.filter((t) => searchForm(t.name ?? '').includes(wanted) || searchForm(t.description ?? '').includes(wanted));
}

// ---- Report slots ----

/** Slots left: the maximum minus the reports that are not template tests, never below 0; null without a maximum. */
export function slotsLeft(max: number | null, reports: readonly ReportItem[]): number | null {
  if (max === null) return null;
  const used = reports.filter((r) => !r.is_draft_test).length;
  return Math.max(0, max - used);
}

/** The recording's report of `templateGuid` that is not a template test, other than `replacing`. */
export function existingReport(reports: readonly ReportItem[], templateGuid: string, replacing: string | null): ReportItem | null {
  return reports.find((r) => !r.is_draft_test && r.report_template_guid === templateGuid && r.guid !== replacing) ?? null;
}

export type CreateOffer =
  | { kind: 'exists'; reportGuid: string }
  /** `left`: the slots that remain after this one; null without a maximum. */
  | { kind: 'create'; left: number | null }
  | { kind: 'full' };

/**
 * What the dialog offers under an open template: the report it already has, creation (a slot is
 * left or a failed report is replaced), or nothing ("Мест нет").
 */
export function createOffer(
  max: number | null,
  reports: readonly ReportItem[],
  templateGuid: string,
  replacing: string | null,
): CreateOffer {
  const existing = existingReport(reports, templateGuid, replacing);
  if (existing) return { kind: 'exists', reportGuid: existing.guid };
  const left = slotsLeft(max, reports);
  if (left === null) return { kind: 'create', left: null };
  const freed = replaces(reports, replacing);
  if (left > 0 || freed) return { kind: 'create', left: left - 1 + (freed ? 1 : 0) };
  return { kind: 'full' };
}

/** Whether `replacing` names a report of the list that takes a slot (it frees that slot). */
export function replaces(reports: readonly ReportItem[], replacing: string | null): boolean {
  return replacing !== null && reports.some((r) => r.guid === replacing && !r.is_draft_test);
}

/** The banner "На этой записи создано …" shows with no slot left and nothing being replaced. */
export function showSlotsBanner(max: number | null, reports: readonly ReportItem[], replacing: string | null): boolean {
  return slotsLeft(max, reports) === 0 && !replaces(reports, replacing);
}

// ---- Failures of `report_generate` ----

export type GenerateFailure =
  | 'paywall'
  | 'rate_limited'
  | 'not_found'
  | 'processing'
  | 'duplicate'
  | 'bad_input'
  | 'failed';

/** The "key" of the first item of a backend error body's "detail" list that has one. */
export function businessKey(body: string | undefined): string | null {
  if (!body) return null;
  try {
    const parsed: unknown = JSON.parse(body);
    const detail = (parsed as { detail?: unknown } | null)?.detail;
    if (!Array.isArray(detail)) return null;
    for (const item of detail) {
      const key = (item as { key?: unknown } | null)?.key;
      if (typeof key === 'string') return key;
    }
  } catch {
    // Not JSON: no business key.
  }
  return null;
}

/** What a failed `report_generate` means for the user, in the order the checks apply. */
export function generateFailure(error: CommandError): GenerateFailure {
  const params = error.params ?? {};
  if (error.code === 'subscription.feature_not_available' || businessKey(params.body) === 'feature_not_available') return 'paywall';
  if (error.kind === 'RateLimited') return 'rate_limited';
  if (error.kind === 'Api' && error.code === 'api.http_error') {
    if (params.status === '404') return 'not_found';
    if (params.status === '403') return 'processing';
    if ((params.body ?? '').toLowerCase().includes('duplicate')) return 'duplicate';
    if (params.status === '400') return 'bad_input';
  }
  return 'failed';
}
