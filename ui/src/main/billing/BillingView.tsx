// The billing view: the subscription of the active workspace and the top-up of minutes.
export function BillingView() {
  return <section className="mk-view" data-view="billing" />;
}
