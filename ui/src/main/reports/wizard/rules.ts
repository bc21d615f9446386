// The rules of the wizard "Свой шаблон": which step shows, where "Назад" leads, when the test may
// run, and the arguments its commands send.
import type { InputField, TemplateDetail } from '../templateData';
import type { WizardTarget } from '../wizardStore';

export type WizardStep = 'loading' | 'not_found' | 'request' | 'draft' | 'values' | 'started' | 'overview' | 'rename';

export interface WizardState {
  step: WizardStep;
  /** Opened on an existing draft rather than on a new template. */
  onDraft: boolean;
  /** The draft shown; null until one is read or generated. */
  draft: TemplateDetail | null;
  /**
   * The shown draft came from a generation in this dialog. A draft that was only opened may no
   * longer match its request texts, so it is not tested before it is generated again.
   */
  generated: boolean;
  /** The request form. */
  description: string;
  fieldsDescription: string;
  /** The draft step's name and description: changed in the dialog only, never sent. */
  draftName: string;
  draftDescription: string;
}

export type WizardAction =
  | { type: 'loaded'; draft: TemplateDetail }
  | { type: 'load_failed' }
  | { type: 'request'; description?: string; fieldsDescription?: string }
  | { type: 'generated'; draft: TemplateDetail }
  | { type: 'draft_text'; name?: string; description?: string }
  | { type: 'values' }
  | { type: 'test_started' }
  | { type: 'restructure' }
  | { type: 'rename' }
  | { type: 'renamed'; draft: TemplateDetail }
  | { type: 'back' };

export function initialWizard(target: WizardTarget): WizardState {
  const onDraft = target.kind === 'draft';
  return {
    step: onDraft ? 'loading' : 'request',
    onDraft,
    draft: null,
    generated: false,
    description: '',
    fieldsDescription: '',
    draftName: '',
    draftDescription: '',
  };
}

export function wizardReducer(state: WizardState, action: WizardAction): WizardState {
  switch (action.type) {
    case 'loaded':
      return {
        ...state,
        step: 'overview',
        draft: action.draft,
        description: action.draft.user_report_description ?? '',
        fieldsDescription: action.draft.user_input_fields_description ?? '',
      };
    case 'load_failed':
      return { ...state, step: 'not_found' };
    case 'request':
      return {
        ...state,
        description: action.description ?? state.description,
        fieldsDescription: action.fieldsDescription ?? state.fieldsDescription,
      };
    case 'generated':
      return {
        ...state,
        step: 'draft',
        draft: action.draft,
        generated: true,
        draftName: action.draft.name,
        draftDescription: action.draft.description,
      };
    case 'draft_text':
      return {
        ...state,
        draftName: action.name ?? state.draftName,
        draftDescription: action.description ?? state.draftDescription,
      };
    case 'values':
      return state.step === 'draft' && canTest(state) ? { ...state, step: 'values' } : state;
    case 'test_started':
      return { ...state, step: 'started' };
    case 'restructure':
      return state.step === 'overview' ? { ...state, step: 'request' } : state;
    case 'rename':
      return state.step === 'overview' ? { ...state, step: 'rename' } : state;
    case 'renamed':
      return { ...state, step: 'overview', draft: action.draft };
    case 'back':
      return { ...state, step: backStep(state) };
  }
}

/** Where "Назад" leads from the current step; the step itself where there is no way back. */
export function backStep(state: WizardState): WizardStep {
  switch (state.step) {
    case 'request':
      // Only a wizard opened on a draft has somewhere to go back to: its overview.
      return state.onDraft && state.draft !== null ? 'overview' : 'request';
    case 'draft':
      return 'request';
    case 'values':
      return 'draft';
    case 'rename':
      return 'overview';
    default:
      return state.step;
  }
}

/** The test may run on a draft generated in this dialog. */
export function canTest(state: WizardState): boolean {
  return state.draft !== null && state.generated;
}

/** The arguments of `draft_generate`; the request texts are sent trimmed, an empty field list as null. */
export function generateArgs(
  description: string,
  fieldsDescription: string,
  draftGuid: string | null,
): { description: string; inputFieldsDescription: string | null; draftGuid: string | null } {
  const fields = fieldsDescription.trim();
  return { description: description.trim(), inputFieldsDescription: fields === '' ? null : fields, draftGuid };
}

/**
 * The draft `draft_generate` reworks: the one shown (opened or generated here), so that trying
 * again changes that draft instead of leaving one more behind.
 */
export function reworkedGuid(state: WizardState): string | null {
  const guid = state.draft?.guid ?? '';
  return guid === '' ? null : guid;
}

/** One line of the draft step per input field: "key — label (type)", and " *" when required. */
export function fieldLine(field: InputField): string {
  return `${field.key} — ${field.label} (${field.type})${field.required ? ' *' : ''}`;
}

/** The `body` of `draft_update`: the whole draft with the new name and description. */
export function renameBody(draft: TemplateDetail, name: string, description: string): TemplateDetail {
  return { ...draft, name: name.trim(), description: description.trim() };
}
