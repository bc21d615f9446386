// The report-template records as the core hands them to the page, the queries that read the
// catalogue and the user's drafts (10 minutes fresh), and the rules of a template's input fields.
import { type QueryClient, queryOptions } from '@tanstack/react-query';
import { command } from '../../shared/command';

export interface TemplateCategory {
  slug: string;
  name: string;
  description: string;
  icon_url: string | null;
  ui_order: number;
}

export interface TemplateMeta {
  guid: string;
  name: string;
  description: string;
  is_active: boolean;
  created_at: string | null;
}

export interface TemplateDetail extends TemplateMeta {
  user_prompt_template: string;
  input_schema: unknown[];
  updated_at: string | null;
  user_report_description: string | null;
  user_input_fields_description: string | null;
}

/** The reply of `draft_test` and `report_generate`. */
export interface RunReply {
  report_guid: string;
  status: string;
}

export const TEMPLATES_FRESH_MS = 10 * 60_000;

export const templateKeys = {
  all: ['templates'] as const,
  categories: ['templates', 'categories'] as const,
  category: (slug: string) => ['templates', 'category', slug] as const,
  mine: ['templates', 'mine'] as const,
  mineDetail: (guid: string) => ['templates', 'mine', guid] as const,
  drafts: ['templates', 'drafts'] as const,
  draft: (guid: string) => ['templates', 'draft', guid] as const,
};

export const categoriesQuery = () =>
  queryOptions({
    queryKey: templateKeys.categories,
    queryFn: () => command('template_categories'),
    staleTime: TEMPLATES_FRESH_MS,
  });

export const categoryTemplatesQuery = (slug: string) =>
  queryOptions({
    queryKey: templateKeys.category(slug),
    queryFn: () => command('category_templates', { slug }),
    staleTime: TEMPLATES_FRESH_MS,
  });

export const myTemplatesQuery = () =>
  queryOptions({
    queryKey: templateKeys.mine,
    queryFn: () => command('my_templates'),
    staleTime: TEMPLATES_FRESH_MS,
  });

export const myTemplateDetailQuery = (guid: string) =>
  queryOptions({
    queryKey: templateKeys.mineDetail(guid),
    queryFn: () => command('my_template_detail', { guid }),
    staleTime: TEMPLATES_FRESH_MS,
  });

export const draftsQuery = () =>
  queryOptions({
    queryKey: templateKeys.drafts,
    queryFn: () => command('template_drafts'),
    staleTime: TEMPLATES_FRESH_MS,
  });

export const draftDetailQuery = (guid: string) =>
  queryOptions({
    queryKey: templateKeys.draft(guid),
    queryFn: () => command('draft_detail', { guid }),
    retry: false,
  });

/** After a draft is published, changed or deleted: the user's templates and drafts read again. */
export function refreshOwnTemplates(client: QueryClient): Promise<void> {
  return client.invalidateQueries({ queryKey: templateKeys.all });
}

// ------------------------------------------------------------------------------------------------
// Input fields.

export type FieldType = 'text' | 'number' | 'boolean' | 'select' | 'multiselect' | 'textarea';

export interface FieldOption {
  value: string;
  label: string;
}

export interface InputField {
  key: string;
  type: FieldType;
  label: string;
  description: string;
  required: boolean;
  default: unknown;
  options: FieldOption[];
}

export type FieldValue = string | number | boolean | string[] | null;
export type FieldValues = Record<string, FieldValue>;

const FIELD_TYPES: readonly FieldType[] = ['text', 'number', 'boolean', 'select', 'multiselect', 'textarea'];

function text(value: unknown): string {
  return typeof value === 'string' ? value : typeof value === 'number' ? String(value) : '';
}

function optionOf(value: unknown): FieldOption | null {
  if (typeof value === 'string' || typeof value === 'number') return { value: String(value), label: String(value) };
  if (typeof value !== 'object' || value === null) return null;
  const o = value as Record<string, unknown>;
  const v = text(o.value ?? o.key ?? o.label);
  if (v === '') return null;
  return { value: v, label: text(o.label ?? o.name) || v };
}

/**
 * The fields of a template's input schema. Each item is an object with "key" (or "name") and
 * "type"; an unknown type reads as text; items without a key are skipped, and a key met twice
 * keeps its first field.
 */
export function fieldsOf(schema: unknown): InputField[] {
  if (!Array.isArray(schema)) return [];
  const seen = new Set<string>();
  const fields: InputField[] = [];
  for (const item of schema) {
    if (typeof item !== 'object' || item === null) continue;
    const o = item as Record<string, unknown>;
    const key = text(o.key ?? o.name).trim();
    if (key === '' || seen.has(key)) continue;
    seen.add(key);
    const type = FIELD_TYPES.includes(o.type as FieldType) ? (o.type as FieldType) : 'text';
    const options = Array.isArray(o.options) ? o.options.map(optionOf).filter((x): x is FieldOption => x !== null) : [];
    fields.push({
      key,
      type,
      label: text(o.label ?? o.title) || key,
      description: text(o.description),
      required: o.required === true,
      default: o.default,
      options,
    });
  }
  return fields;
}

/** A field's first value: its default when it fits the type, else false, [] or empty text. */
export function initialValue(field: InputField): FieldValue {
  const d = field.default;
  switch (field.type) {
    case 'boolean':
      return typeof d === 'boolean' ? d : false;
    case 'multiselect':
      return Array.isArray(d) ? d.filter((x): x is string => typeof x === 'string') : [];
    case 'number':
      return typeof d === 'number' ? d : typeof d === 'string' ? d : '';
    default:
      return typeof d === 'string' ? d : typeof d === 'number' ? String(d) : '';
  }
}

export function initialValues(fields: InputField[]): FieldValues {
  return Object.fromEntries(fields.map((f) => [f.key, initialValue(f)]));
}

/** True when a value counts as not given: missing, blank text or an empty list. */
export function isEmptyValue(value: FieldValue | undefined): boolean {
  if (value === undefined || value === null) return true;
  if (typeof value === 'string') return value.trim() === '';
  if (Array.isArray(value)) return value.length === 0;
  return false;
}

/** The keys of the required fields that have no value. */
export function missingRequired(fields: InputField[], values: FieldValues): string[] {
  return fields.filter((f) => f.required && f.type !== 'boolean' && isEmptyValue(values[f.key])).map((f) => f.key);
}

/** The values as the commands send them: a number field's text as a number when it reads as one. */
export function inputValuesOf(fields: InputField[], values: FieldValues): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const f of fields) {
    const v = values[f.key];
    if (f.type === 'number' && typeof v === 'string') {
      const n = Number(v.replace(',', '.'));
      out[f.key] = v.trim() === '' ? null : Number.isFinite(n) ? n : v;
    } else {
      out[f.key] = v ?? null;
    }
  }
  return out;
}
