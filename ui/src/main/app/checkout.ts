// A checkout at the payment service: the page opened in the desktop's browser and the pending
// operation that the watcher follows until the subscription shows it.
import type { PendingCheckout } from '../stores/billingGate';

export interface CheckoutStart {
  kind: PendingCheckout['kind'];
  orgGuid: string | null;
  planCode: string | null;
  changeKind?: 'upgrade' | 'downgrade' | null;
  redirectUrl: string | null;
}

/** Opens the payment page in the desktop's browser; false when it could not be opened. */
export async function openPaymentPage(_url: string): Promise<boolean> {
  return false;
}

/** Opens the page (when there is one) and starts following the checkout. */
export async function startCheckout(_start: CheckoutStart): Promise<void> {}

/** The top-level watcher of a pending checkout (mounted once while a user is signed in). */
export function useCheckoutWatcher(): void {}
