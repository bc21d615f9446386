// Subscriptions: the plan catalogue, the current plan card and the payment history (plans), and
// the gate, paywall, access and cooldown dialogs and the profile block (gate).
import gate from './subscriptionGate';
import plans from './subscriptionPlans';

export default { ...gate, ...plans };
