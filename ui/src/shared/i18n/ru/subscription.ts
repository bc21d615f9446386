// Subscriptions and seats.
export default {
  gate: {
    no_subscription: 'Запись недоступна: в пространстве «{{org}}» нет подписки.',
    no_seat: 'Запись недоступна: у вас нет посадочного места в пространстве «{{org}}».',
  },
};
