// The billing view: the subscription of the active workspace and the top-up of minutes.
import { SubscriptionSection } from './SubscriptionSection';

export function BillingView() {
  return (
    <section className="mk-view" data-view="billing" data-testid="billing-view">
      <SubscriptionSection />
    </section>
  );
}
