// The subscription gate, the paywall, access and cooldown dialogs and the profile block.
export default {
  gate: {
    no_subscription: 'Запись недоступна: в пространстве «{{org}}» нет подписки.',
    no_seat: 'Запись недоступна: у вас нет посадочного места в пространстве «{{org}}».',
  },
};
