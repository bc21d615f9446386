import { describe, expect, it } from 'vitest';
import { type TemplateDetail, fieldsOf } from '../templateData';
import {
  type WizardAction,
  type WizardState,
  type WizardStep,
  backStep,
  canTest,
  fieldLine,
  generateArgs,
  initialWizard,
  renameBody,
  reworkedGuid,
  wizardReducer,
} from './rules';

function draft(over: Partial<TemplateDetail> = {}): TemplateDetail {
  return {
    guid: 'd-1',
    name: 'Итоги',
    description: 'Кратко',
    is_active: false,
    created_at: '2026-03-01T10:00:00',
    user_prompt_template: 'Сделай итоги',
    input_schema: [],
    updated_at: null,
    user_report_description: 'Итоги встречи',
    user_input_fields_description: 'Имя клиента',
    ...over,
  };
}

const play = (state: WizardState, ...actions: WizardAction[]) => actions.reduce(wizardReducer, state);

const NEW = initialWizard({ kind: 'new' });
const OPENED = play(initialWizard({ kind: 'draft', guid: 'd-1' }), { type: 'loaded', draft: draft() });

describe('wizard steps', () => {
  it('starts at the request form for a new template and at loading for a draft', () => {
    expect(NEW.step).toBe('request');
    expect(initialWizard({ kind: 'draft', guid: 'd-1' }).step).toBe('loading');
  });

  it('fills the request form from an opened draft, and an unreadable one is not found', () => {
    expect(OPENED).toMatchObject({ step: 'overview', description: 'Итоги встречи', fieldsDescription: 'Имя клиента', generated: false });
    const bare = play(initialWizard({ kind: 'draft', guid: 'd-1' }), {
      type: 'loaded',
      draft: draft({ user_report_description: null, user_input_fields_description: null }),
    });
    expect(bare).toMatchObject({ description: '', fieldsDescription: '' });
    expect(play(initialWizard({ kind: 'draft', guid: 'd-1' }), { type: 'load_failed' }).step).toBe('not_found');
  });

  const paths: Array<{ name: string; from: WizardState; actions: WizardAction[]; step: WizardStep }> = [
    { name: 'new: generated opens the draft step', from: NEW, actions: [{ type: 'generated', draft: draft() }], step: 'draft' },
    { name: 'new: back from the request form stays', from: NEW, actions: [{ type: 'back' }], step: 'request' },
    { name: 'new: draft back to the request form', from: NEW, actions: [{ type: 'generated', draft: draft() }, { type: 'back' }], step: 'request' },
    {
      name: 'new: values back to the draft step',
      from: NEW,
      actions: [{ type: 'generated', draft: draft() }, { type: 'values' }, { type: 'back' }],
      step: 'draft',
    },
    { name: 'new: a test started', from: NEW, actions: [{ type: 'generated', draft: draft() }, { type: 'test_started' }], step: 'started' },
    { name: 'opened: restructure opens the request form', from: OPENED, actions: [{ type: 'restructure' }], step: 'request' },
    { name: 'opened: back from the request form to the overview', from: OPENED, actions: [{ type: 'restructure' }, { type: 'back' }], step: 'overview' },
    { name: 'opened: rename and back', from: OPENED, actions: [{ type: 'rename' }, { type: 'back' }], step: 'overview' },
    { name: 'opened: renamed returns to the overview', from: OPENED, actions: [{ type: 'rename' }, { type: 'renamed', draft: draft() }], step: 'overview' },
    {
      name: 'opened: regenerated draft, back to the request form, back to the overview',
      from: OPENED,
      actions: [{ type: 'restructure' }, { type: 'generated', draft: draft() }, { type: 'back' }, { type: 'back' }],
      step: 'overview',
    },
    { name: 'restructure only from the overview', from: NEW, actions: [{ type: 'generated', draft: draft() }, { type: 'restructure' }], step: 'draft' },
    { name: 'rename only from the overview', from: NEW, actions: [{ type: 'rename' }], step: 'request' },
    { name: 'values only from the draft step', from: OPENED, actions: [{ type: 'values' }], step: 'overview' },
  ];
  it.each(paths)('$name', ({ from, actions, step }) => {
    expect(play(from, ...actions).step).toBe(step);
  });

  it('backStep names where "Назад" leads without moving', () => {
    expect(backStep(play(OPENED, { type: 'rename' }))).toBe('overview');
    expect(backStep(NEW)).toBe('request');
    expect(backStep(play(NEW, { type: 'test_started' }))).toBe('started');
  });
});

describe('testing a draft', () => {
  it('is allowed only for a draft generated in this dialog', () => {
    expect(canTest(NEW)).toBe(false);
    expect(canTest(OPENED)).toBe(false);
    expect(canTest(play(OPENED, { type: 'restructure' }, { type: 'generated', draft: draft() }))).toBe(true);
    // The values step is not reachable for an opened draft that was not generated again.
    const forced: WizardState = { ...OPENED, step: 'draft' };
    expect(play(forced, { type: 'values' }).step).toBe('draft');
  });

  it('the draft step edits its own copy of the name and description, reset by a new generation', () => {
    let s = play(NEW, { type: 'generated', draft: draft() });
    expect(s).toMatchObject({ draftName: 'Итоги', draftDescription: 'Кратко' });
    s = play(s, { type: 'draft_text', name: 'Новое имя' });
    expect(s).toMatchObject({ draftName: 'Новое имя', draftDescription: 'Кратко' });
    expect(s.draft?.name).toBe('Итоги');
    s = play(s, { type: 'back' }, { type: 'generated', draft: draft({ name: 'Второй', description: '' }) });
    expect(s).toMatchObject({ draftName: 'Второй', draftDescription: '' });
  });
});

describe('draft_generate arguments', () => {
  const rows: Array<{ name: string; description: string; fields: string; guid: string | null; want: unknown }> = [
    { name: 'new, no fields', description: 'Итоги', fields: '', guid: null, want: { description: 'Итоги', inputFieldsDescription: null, draftGuid: null } },
    { name: 'blank fields are null', description: ' Итоги ', fields: '  \n ', guid: null, want: { description: 'Итоги', inputFieldsDescription: null, draftGuid: null } },
    { name: 'fields trimmed', description: 'Итоги', fields: ' Имя клиента, Этап ', guid: null, want: { description: 'Итоги', inputFieldsDescription: 'Имя клиента, Этап', draftGuid: null } },
    { name: 'reworking a draft', description: 'Итоги', fields: 'Имя', guid: 'd-1', want: { description: 'Итоги', inputFieldsDescription: 'Имя', draftGuid: 'd-1' } },
  ];
  it.each(rows)('$name', ({ description, fields, guid, want }) => {
    expect(generateArgs(description, fields, guid)).toEqual(want);
  });

  it('reworks the shown draft, and none before the first generation', () => {
    expect(reworkedGuid(NEW)).toBeNull();
    expect(reworkedGuid(OPENED)).toBe('d-1');
    expect(reworkedGuid(play(NEW, { type: 'generated', draft: draft({ guid: 'd-9' }) }))).toBe('d-9');
    expect(reworkedGuid(play(NEW, { type: 'generated', draft: draft({ guid: '' }) }))).toBeNull();
  });
});

describe('field lines', () => {
  const rows: Array<{ item: unknown; line: string }> = [
    { item: { key: 'field_1', label: 'Имя клиента', type: 'text', required: true }, line: 'field_1 — Имя клиента (text) *' },
    { item: { key: 'stage', label: 'Этап', type: 'select', required: false }, line: 'stage — Этап (select)' },
    { item: { key: 'n', type: 'number' }, line: 'n — n (number)' },
    { item: { key: 'x', label: 'Икс', type: 'unknown', required: 'yes' }, line: 'x — Икс (text)' },
  ];
  it.each(rows)('$line', ({ item, line }) => {
    expect(fieldsOf([item]).map(fieldLine)).toEqual([line]);
  });
});

describe('rename body', () => {
  it('keeps every other key of the draft and takes the trimmed name and description', () => {
    const d = draft({ input_schema: [{ key: 'a', type: 'text' }], updated_at: '2026-03-02T08:00:00' });
    expect(renameBody(d, '  Новое  ', ' Про встречу ')).toEqual({ ...d, name: 'Новое', description: 'Про встречу' });
  });

  it('an emptied description is sent as empty text', () => {
    expect(renameBody(draft(), 'Итоги', '   ').description).toBe('');
  });
});
