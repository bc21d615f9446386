// Opening the billing view at one of its sections, optionally with minutes to buy prefilled.
import { useView } from '../stores/view';

export function openBilling(section: string, prefillSeconds: number | null): void {
  useView.getState().patch({ billingSection: section, billingPrefillSeconds: prefillSeconds });
  useView.getState().setView('billing');
}
