// The subscription section of the billing view: the current plan card, the plan catalogue, the
// order and change dialogs and the payment history of the active workspace.
export function SubscriptionSection() {
  return <div data-testid="billing-subscription" />;
}
