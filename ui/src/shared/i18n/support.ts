// The service's support address, named in the texts that send the user to support.
export const SUPPORT_EMAIL = 'support@mirekoda.ru';
