// Which template draft the wizard "Свой шаблон" works on, when it is open. The reports tab opens it
// from the catalogue ("Создать шаблон", "Редактировать") and from a test report ("Перейти в шаблон").
import { create } from 'zustand';

export type WizardTarget = { kind: 'new' } | { kind: 'draft'; guid: string };

interface WizardState {
  /** Null while the wizard is closed. */
  target: WizardTarget | null;
  /** The recording the wizard's test runs on. */
  confId: string | null;
  open: (confId: string, target: WizardTarget) => void;
  close: () => void;
}

export const useTemplateWizard = create<WizardState>((set) => ({
  target: null,
  confId: null,
  open: (confId, target) => set({ confId, target }),
  close: () => set({ target: null, confId: null }),
}));
