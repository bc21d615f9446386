// The top-up of minutes: the amount, the price tiers, the promo code, the cart and the payment.
export function MinutesSection() {
  return <div data-testid="billing-minutes" />;
}
