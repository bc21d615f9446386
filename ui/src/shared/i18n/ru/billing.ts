// The billing view: its sections, the top-up of minutes and waiting for a payment.
export default {};
