// The plan catalogue, the current plan card, the seat stepper, the order and change dialogs and
// the payment history.
export default {};
